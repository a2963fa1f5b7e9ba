// The Sign page in the real window, without a token: its widgets, the
// naming rules through the type box and the file dialogs, the PIN field's
// filter, the certificate area and the checks of a press of Sign.
#include <gtest/gtest.h>

#include "quervel/i18n.h"
#include "quervel/ui/certificate_card.h"
#include "support/temp_dir.h"
#include "tab_pages.h"
#include "support/test_certs.h"

namespace {

using namespace testing_support;
using quervel::ui::FileChooser;
using quervel::ui::FilterSpec;

class SignPage : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    t = std::make_unique<AppUnderTest>();
    t->app->tabview->set("Sign");
    // Pending events have to run first, or is_mapped() would be asked about widgets not yet laid
    // out.
    pump(in());
  }
  void TearDown() override {
    // The window goes before the translator is reset, so no test leaves its language to the next
    // one.
    t.reset();
    quervel::reset_translator_for_testing();
  }
  tk::Interp& in() { return t->in(); }
  quervel::ui::SignTab& tab() { return t->app->sign_tab(); }
  std::string var(const ctk::StringVar& v) { return v.get(); }
  // Writes through a copy of the const handle. This reaches the page because copies stand for the
  // same variable: the type box later rewrites the value set here.
  void set(const ctk::StringVar& v, const std::string& value) {
    ctk::StringVar writable = v;
    writable.set(value);
  }
  std::unique_ptr<AppUnderTest> t;
};

TEST_F(SignPage, StartsEmptyWithSignDisabled) {
  Page page(*t, "Sign");
  EXPECT_TRUE(find_label(*page.frame, "Select a certificate from the Tokens tab to continue.")->is_mapped());
  EXPECT_FALSE(page.button("Sign")->enabled());
  EXPECT_EQ(page.combo()->get(), "CAdES");
  EXPECT_EQ(page.combo()->values(), (std::vector<std::string>{"PAdES", "CAdES"}));
  EXPECT_TRUE(find_label(*page.frame, "Signature envelope (.p7m)"));
  auto entries = page.entries();
  // In page order these are the input path, the output path and the PIN; other tests index them by
  // that order.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0]->placeholder_visible());
  EXPECT_EQ(entries[2]->show(), "\u25CF");
  EXPECT_EQ(tab().status_text(), "");
  save_shot(in(), "sign-tab-empty-light");
  ctk::set_appearance_mode("dark");
  pump(in());
  save_shot(in(), "sign-tab-empty-dark");
  // The mode is set for the toolkit and not for this window, so it is put back for the tests that
  // follow.
  ctk::set_appearance_mode("light");
}

TEST_F(SignPage, TheTypeBoxAndTheDialogsNameTheOutput) {
  Page page(*t, "Sign");
  // Only the hint changes while the output is empty.
  page.combo()->choose("PAdES");
  EXPECT_TRUE(find_label(*page.frame, "Embedded signature in PDF"));
  EXPECT_EQ(var(tab().sign_output_var()), "");
  set(tab().sign_output_var(), "/d/report_signed.pdf");
  // The name is converted both ways: "report_signed.pdf" becomes "report.p7m", and going back adds
  // "_signed" again.
  page.combo()->choose("CAdES");
  EXPECT_EQ(var(tab().sign_output_var()), "/d/report.p7m");
  page.combo()->choose("PAdES");
  EXPECT_EQ(var(tab().sign_output_var()), "/d/report_signed.pdf");

  std::vector<FilterSpec> asked;
  // The chooser's lambdas hold these by reference, so a new value here is what the next dialog
  // returns. An empty optional stands for a cancelled dialog.
  std::optional<std::vector<std::string>> open_answer = std::vector<std::string>{"/docs/Scan.PDF"};
  std::optional<std::string> save_answer = "/out/x";
  FileChooser chooser;
  chooser.open_file = [&](const FilterSpec& f) {
    asked.push_back(f);
    return open_answer;
  };
  chooser.save_file = [&](const FilterSpec& f) {
    asked.push_back(f);
    return save_answer;
  };
  tab().set_file_chooser(chooser);
  set(tab().sign_output_var(), "");
  auto browse = find_all<ctk::CTkButton>(*page.frame);
  std::vector<std::shared_ptr<ctk::CTkButton>> browses;
  for (auto& b : browse) {
    if (b->text() == "Browse") browses.push_back(b);
  }
  // The first belongs to the input row and the second to the output row.
  ASSERT_EQ(browses.size(), 2u);
  browses[0]->invoke();
  EXPECT_EQ(var(tab().sign_input_var()), "/docs/Scan.PDF");
  // The suffix goes before the extension, and the extension keeps its case.
  EXPECT_EQ(var(tab().sign_output_var()), "/docs/Scan_signed.PDF");
  // A filled output is never changed by a new input.
  open_answer = std::vector<std::string>{"/docs/other.pdf"};
  browses[0]->invoke();
  EXPECT_EQ(var(tab().sign_input_var()), "/docs/other.pdf");
  EXPECT_EQ(var(tab().sign_output_var()), "/docs/Scan_signed.PDF");
  browses[1]->invoke();
  // The dialog's answer has no extension, so it gets that of the chosen type, here PAdES.
  EXPECT_EQ(var(tab().sign_output_var()), "/out/x.pdf");
  // Cancelled dialogs change nothing.
  open_answer.reset();
  save_answer.reset();
  browses[0]->invoke();
  browses[1]->invoke();
  EXPECT_EQ(var(tab().sign_input_var()), "/docs/other.pdf");
  EXPECT_EQ(var(tab().sign_output_var()), "/out/x.pdf");
  // Three answered dialogs and two cancelled ones: the filter is recorded before the answer is
  // known.
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0], (FilterSpec{{"PDF files", "*.pdf"}, {"All files", "*.*"}}));
  page.combo()->choose("CAdES");
  EXPECT_EQ(var(tab().sign_output_var()), "/out/x.p7m");
  save_answer = "/out/y";
  browses[1]->invoke();
  EXPECT_EQ(asked.back(), (FilterSpec{{"P7M files", "*.p7m"}, {"All files", "*.*"}}));
  EXPECT_EQ(var(tab().sign_output_var()), "/out/y.p7m");
}

TEST_F(SignPage, ThePinFieldTakesAsciiDigitsAndNeverExportsItsSelection) {
  Page page(*t, "Sign");
  auto pin = page.secret_entry();
  ASSERT_TRUE(pin);
  // Besides a letter, a blank and a hyphen, the keys hold a superscript two and an Arabic-Indic
  // three. A digit test that follows Unicode would let such characters in.
  type_keys(in(), pin->inner(), "12a 3\u00B2\u0663-4");
  EXPECT_EQ(pin->get(), "1234");
  // Pasting: a text with one non-digit is refused whole.
  struct Paste {
    const char* clip;
    const char* after;
  } pastes[] = {{"56 78", "1234"}, {"5678", "12345678"}, {"\uFF19", "12345678"}};
  // The pastes build on one another: the refused "56 78" leaves 1234, "5678" is then added to it,
  // and the full-width nine changes nothing.
  for (const auto& p : pastes) {
    in().call({"clipboard", "clear"});
    // The "--" ends Tk's options, so a clip that starts with a hyphen would still be taken as
    // text.
    in().call({"clipboard", "append", "--", p.clip});
    in().call({"event", "generate", pin->inner(), "<<Paste>>"});
    EXPECT_EQ(pin->get(), p.after) << p.clip;
  }
  // Deleting digits works; the variable is not filtered.
  pin->delete_text("0", "2");
  EXPECT_EQ(t->app->sign_tab().sign_pin_var().get(), "345678");
  t->app->sign_tab().sign_pin_var().set(" 0042 ");
  EXPECT_EQ(pin->get(), " 0042 ");
  // With this option off, Tk does not offer the selected text as the X selection, where other
  // programs could read the PIN.
  EXPECT_EQ(in().call({pin->inner(), "cget", "-exportselection"}), "0");
  // Revealed, it still keeps its selection to itself.
  // The eye is the row's button without text (Sign ends the row).
  std::shared_ptr<ctk::CTkButton> eye;
  for (auto& b : find_all<ctk::CTkButton>(*pin->master())) {
    if (b->text().empty()) eye = b;
  }
  ASSERT_TRUE(eye);
  eye->invoke();
  EXPECT_EQ(pin->show(), "");
  EXPECT_EQ(in().call({pin->inner(), "cget", "-exportselection"}), "0");
  eye->invoke();
  EXPECT_EQ(pin->show(), "\u25CF");
}

TEST_F(SignPage, TheCertificateAreaFollowsTheSelection) {
  TestCerts certs;
  auto cert = certs.qualified("q", "Maria Bianchi", "firma");
  Page page(*t, "Sign");
  // Chosen, then checked against a card that has gone.
  t->app->session().select(cert, "Gone Reader: 3B 8F");
  t->app->session().sync_selected_certificate_state();
  pump(in());
  // This label stays in the page and is just unmapped, hence is_mapped(). The warning about the
  // disconnected token is looked up by its text instead, and must not be found once the token is
  // available.
  EXPECT_FALSE(find_label(*page.frame, "Select a certificate from the Tokens tab to continue.")->is_mapped());
  auto cards = find_all<quervel::ui::CTkCertificateCard>(*page.frame);
  ASSERT_EQ(cards.size(), 1u);
  // The card shows the row without a Sign button of its own.
  EXPECT_FALSE(find_button(*cards[0], "Sign"));
  EXPECT_TRUE(find_label(*page.frame, "Token disconnected. Reconnect to continue.")->is_mapped());
  EXPECT_FALSE(page.button("Sign")->enabled());
  save_shot(in(), "sign-tab-certificate-disconnected");
  // Marks the selection as available without a real card. There is no pump before the checks, so
  // the page has to follow within this call.
  t->app->session().set_selection_for_testing(cert, "Gone Reader: 3B 8F", true);
  EXPECT_TRUE(page.button("Sign")->enabled());
  EXPECT_FALSE(find_label(*page.frame, "Token disconnected. Reconnect to continue."));
  // A second refresh replaces the card; the warning stays below it.
  t->app->sign_tab().refresh_sign_tab();
  pump(in());
  cards = find_all<quervel::ui::CTkCertificateCard>(*page.frame);
  ASSERT_EQ(cards.size(), 1u);
  // Tk lists the packed children in packing order. A new card simply packed at the end would come
  // last, but it has to be last but one.
  auto order = in().call_list({"pack", "slaves", cards[0]->master()->path()});
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[order.size() - 2], cards[0]->outer_path());
  // No selection: the label again, Sign off, no warning.
  t->app->session().set_selection_for_testing(nullptr, std::nullopt, false);
  pump(in());
  EXPECT_TRUE(find_label(*page.frame, "Select a certificate from the Tokens tab to continue.")->is_mapped());
  EXPECT_TRUE(find_all<quervel::ui::CTkCertificateCard>(*page.frame).empty());
  EXPECT_FALSE(page.button("Sign")->enabled());
}

TEST_F(SignPage, EachPressStartsWithAnEmptyBoxAndShowsTheFirstFailedCheck) {
  TempDir dir;
  write_file(dir / "notes.txt", "x");
  Page page(*t, "Sign");
  auto entries = page.entries();
  // Calls do_sign directly, because the button is disabled while no certificate is selected.
  // Comparing the whole list of lines also shows that the message of the previous press is gone.
  auto press = [&] {
    tab().do_sign();
    return lines_of(tab().status_text());
  };
  // A path of blanks counts as no path.
  page.type_into(*entries[0], "   ");
  EXPECT_EQ(press(), std::vector<std::string>{"Error: no input file selected."});
  page.type_into(*entries[0], (dir / "notes.txt").string());
  EXPECT_EQ(press(), std::vector<std::string>{"Error: no output file selected."});
  page.type_into(*entries[1], (dir / "out").string());
  page.combo()->choose("PAdES");
  EXPECT_EQ(press(), std::vector<std::string>{"Error: PAdES requires a PDF input file."});
  page.combo()->choose("CAdES");
  EXPECT_EQ(press(), std::vector<std::string>{"Error: PIN is required."});
  // The ".p7m" came before the PIN check.
  EXPECT_EQ(var(tab().sign_output_var()), (dir / "out.p7m").string());
  // A directory exists but is not accepted as an input file. The PIN is still empty here, so this
  // message also shows that the input is checked before the PIN.
  page.type_into(*entries[0], dir.path().string());
  EXPECT_EQ(press(), std::vector<std::string>{"Error: input file does not exist."});
  save_shot(in(), "sign-tab-failed-check");
}

TEST_F(SignPage, AnIdentityCardsPinLosesItsBlanksAtThePressOthersStayAsTyped) {
  TestCerts certs;
  auto issued = certs.qualified("q", "Maria Bianchi", "firma");
  struct Case {
    const char* token_label;
    const char* pin_after;
  } cases[] = {{"CIE", "0042"}, {"cie", "0042"}, {"CNS", " 0042 "}, {"", " 0042 "}};
  // The label is compared without regard to case: "CIE" and "cie" both turn " 0042 " into "0042",
  // while "CNS" and an empty label leave it alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_label);
    // Each case wraps the same issued certificate anew, so the token label is all that differs.
    t->app->session().select(std::make_shared<const quervel::Certificate>("firma", issued->der(), quervel::Bytes{0x01},
                                                                          c.token_label, "libtesvane.so"),
                             "Reader: 3B");
    // Set again for each case, as the press before may have rewritten it. It goes through the
    // variable because the field's filter would drop typed blanks.
    t->app->sign_tab().sign_pin_var().set(" 0042 ");
    // The PIN is written back before the checks, also when a check fails.
    tab().do_sign();
    EXPECT_EQ(lines_of(tab().status_text()), std::vector<std::string>{"Error: no input file selected."});
    EXPECT_EQ(t->app->sign_tab().sign_pin_var().get(), c.pin_after);
  }
}

TEST_F(SignPage, InItalian) {
  // The window from SetUp was built with English texts. It is dropped first, and the locale is set
  // before the new window is built, so that its tab names and labels come out in Italian.
  t.reset();
  quervel::setup_locale("it");
  t = std::make_unique<AppUnderTest>();
  t->app->tabview->set("Firma");
  pump(in());
  Page page(*t, "Firma");
  EXPECT_TRUE(find_label(*page.frame, "Seleziona un certificato dalla scheda Token per continuare."));
  EXPECT_TRUE(page.button("Firma"));
  EXPECT_TRUE(find_label(*page.frame, "Busta di firma (.p7m)"));
  tab().do_sign();
  // The raw text ends each message with a newline, which lines_of hides in the other tests.
  EXPECT_EQ(tab().status_text(), "Errore: nessun file di input selezionato.\n");
  save_shot(in(), "sign-tab-italian");
}

}  // namespace
