// Certificate rows, the certificate card and the token card, in the main window.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_monitors.h"
#include "quervel/ui/certificate_card.h"
#include "quervel/ui/dialog.h"
#include "quervel/ui/popup_menu.h"
#include "quervel/utils/image_loader.h"
#include "support/test_certs.h"

namespace {

using namespace testing_support;
using quervel::CertificatePtr;
using quervel::ui::CTkCertificateCard;
using quervel::ui::CTkTokenCard;

// Builds certificate rows and cards in a main window and checks them through the grid: the fixture
// puts a bare frame on the Tokens page, a test fills it, pumps the event loop so that the geometry
// is settled, and then looks widgets up by row and column. Columns 0 to 3 hold badges, label,
// display name and information button; the cards add Sign in column 4, and the token card its lock
// button in column 5. Clicks are made with invoke(), and their effects are read from counters,
// from the open dialogs or from the state of the pop-up menu.
class CardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    t = std::make_unique<AppUnderTest>();
    // The cards alone on the Tokens page, without the tab's own list.
    t->app->tokens_tab().tokens_frame()->pack_forget();
    ctk::FrameOpts fo;
    fo.fg_color = ctk::Color::transparent();
    page = ctk::CTkFrame::create(*t->app->tabview->tab("Tokens"), fo);
    page->pack({"top", "both", true, "", ctk::Pad(0), ctk::Pad(0)});
  }
  tk::Interp& in() { return t->in(); }
  // The grid options of a widget in its master's grid, by option name.
  std::map<std::string, std::string> grid_info(const ctk::Widget& w) {
    // Tk answers with a flat list, name then value, such as -row 0 -column 3, and with an empty
    // list for a widget that grid does not manage; the map is then empty too.
    auto words = in().call_list({"grid", "info", w.outer_path()});
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) out[words[i]] = words[i + 1];
    return out;
  }
  // The widgets gridded at (row, column) of `parent`.
  std::vector<std::shared_ptr<ctk::Widget>> at(ctk::Widget& parent, int row, int column) {
    std::vector<std::shared_ptr<ctk::Widget>> out;
    for (auto& w : parent.children()) {
      auto info = grid_info(*w);
      // A child outside the grid has no -row and is passed over. Tk gives the numbers as text,
      // hence to_string.
      if (info.count("-row") && info["-row"] == std::to_string(row) && info["-column"] == std::to_string(column)) {
        out.push_back(w);
      }
    }
    return out;
  }
  // Null when the cell is empty, holds more than one widget or holds something other than a
  // button, so a non-null result also proves that the cell has just that one widget.
  std::shared_ptr<ctk::CTkButton> button_at(ctk::Widget& parent, int row, int column) {
    auto ws = at(parent, row, column);
    return ws.size() == 1 ? std::dynamic_pointer_cast<ctk::CTkButton>(ws[0]) : nullptr;
  }
  std::shared_ptr<ctk::CTkLabel> label_at(ctk::Widget& parent, int row, int column) {
    auto ws = at(parent, row, column);
    return ws.size() == 1 ? std::dynamic_pointer_cast<ctk::CTkLabel>(ws[0]) : nullptr;
  }
  // Finds the button by its picture, since it has no text to go by: load_icon is expected to give
  // an equal image for the same name and size.
  std::shared_ptr<ctk::CTkButton> lock_button(ctk::Widget& card) {
    auto lock = quervel::load_icon("lock", 20);
    for (auto& b : find_all<ctk::CTkButton>(card)) {
      if (b->image() == lock) return b;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<quervel::ui::CTkCertInfoDialog>> open_dialogs() {
    std::vector<std::shared_ptr<quervel::ui::CTkCertInfoDialog>> out;
    for (auto& d : find_all<quervel::ui::CTkCertInfoDialog>(*t->app)) {
      if (d->alive()) out.push_back(d);
    }
    return out;
  }

  // Members are destroyed in reverse order: the page handle goes first, then the application, and
  // the certificates last, after the widgets that show them.
  TestCerts certs;
  std::unique_ptr<AppUnderTest> t;
  std::shared_ptr<ctk::CTkFrame> page;
};

TEST_F(CardsTest, ARowShowsBadgesLabelNameAndInformation) {
  auto frame = ctk::CTkFrame::create(*page, {});
  frame->pack();
  CertOptions plain;
  plain.subject = "/CN=Plain";
  plain.key_usage = {"keyEncipherment"};
  auto qualified = certs.qualified("q", "Mario Rossi", "Firma");
  auto unlabelled = certs.make("plain", plain, "");
  quervel::ui::build_cert_row(*frame, *t->app, qualified, 0);
  quervel::ui::build_cert_row(*frame, *t->app, unlabelled, 1);
  pump(in());

  // Column 0: the badges, "qualified" left of "sign", each with its tooltip.
  auto icons = std::dynamic_pointer_cast<ctk::CTkFrame>(at(*frame, 0, 0).at(0));
  ASSERT_TRUE(icons);
  auto info = grid_info(*icons);
  EXPECT_EQ(info["-sticky"], "w");
  EXPECT_EQ(info["-padx"], "5");
  EXPECT_EQ(info["-pady"], "2");
  auto badges = find_all<ctk::CTkLabel>(*icons);
  ASSERT_EQ(badges.size(), 2u);
  EXPECT_EQ(badges[0]->image(), quervel::load_themed_image("qualified", "icons", 20));
  EXPECT_EQ(badges[1]->image(), quervel::load_themed_image("sign", "icons", 20));
  // The order in the widget tree says nothing about the order on the screen, so the x positions
  // are compared as well.
  EXPECT_LT(badges[0]->winfo_rootx(), badges[1]->winfo_rootx());
  // A generated Enter event stands in for the pointer. The tooltip is expected as a Toplevel child
  // of the badge with its text in a child named label; it may come up late, so the loop waits
  // until the text is no longer empty.
  in().call({"event", "generate", badges[0]->path(), "<Enter>", "-x", 2, "-y", 2});
  std::string tooltip;
  ASSERT_TRUE(pump_until(in(), [&] {
    for (const auto& child : in().call_list({"winfo", "children", badges[0]->path()})) {
      if (in().call({"winfo", "class", child}) == "Toplevel") tooltip = in().call({child + ".label", "cget", "-text"});
    }
    return !tooltip.empty();
  }));
  EXPECT_EQ(tooltip, "Qualified certificate for electronic signatures");
  in().call({"event", "generate", badges[0]->path(), "<Leave>"});

  // Columns 1 to 3: label, display name (texts to read, in the labels'
  // colours on the row's own: nothing to press), information button.
  EXPECT_EQ(label_at(*frame, 0, 1)->text(), "Firma");
  EXPECT_EQ(label_at(*frame, 0, 2)->text(), "Mario Rossi");
  EXPECT_EQ(grid_info(*label_at(*frame, 0, 2))["-sticky"], "ew");
  for (int column : {1, 2}) {
    auto l = label_at(*frame, 0, column);
    EXPECT_EQ(l->cget("-foreground"), ctk::theme_color("CTkLabel", "text_color").current());
    EXPECT_EQ(l->cget("-background"), frame->background());
  }
  auto info_btn = button_at(*frame, 0, 3);
  EXPECT_EQ(info_btn->text(), "");
  EXPECT_EQ(info_btn->image(), quervel::load_icon("info", 20));
  EXPECT_EQ(grid_info(*info_btn)["-sticky"], "e");
  ASSERT_TRUE(info_btn->tooltip());
  EXPECT_EQ(info_btn->tooltip()->message(), "Certificate information");
  // Without badges or label the row is still whole.
  auto empty_icons = std::dynamic_pointer_cast<ctk::CTkFrame>(at(*frame, 1, 0).at(0));
  EXPECT_TRUE(find_all<ctk::CTkLabel>(*empty_icons).empty());
  EXPECT_EQ(label_at(*frame, 1, 1)->text(), "");
  EXPECT_EQ(label_at(*frame, 1, 2)->text(), "Plain");
  EXPECT_TRUE(button_at(*frame, 1, 3));

  // Each information button opens a dialog for its own row's certificate.
  button_at(*frame, 1, 3)->invoke();
  ASSERT_EQ(open_dialogs().size(), 1u);
  EXPECT_EQ(open_dialogs()[0]->title(), "Plain");
  // Closed before the next clicks, so that the count of 2 below comes from those alone: two clicks
  // on the same button give two dialogs, not one that is reused.
  open_dialogs()[0]->destroy();
  button_at(*frame, 0, 3)->invoke();
  button_at(*frame, 0, 3)->invoke();
  auto dialogs = open_dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  for (auto& d : dialogs) EXPECT_EQ(d->title(), "Mario Rossi");
  for (auto& d : dialogs) d->destroy();
}

TEST_F(CardsTest, CertificateCardWithAndWithoutSign) {
  auto cert = certs.qualified("q", "Mario Rossi", "Firma");
  int clicks = 0;
  auto with = CTkCertificateCard::create(*page, *t->app, cert, [&] { ++clicks; });
  with->pack({"top", "x", false, "", ctk::Pad(5), ctk::Pad(5)});
  // The same certificate with no sign command: the card is expected to leave column 4 empty
  // instead of showing a disabled button.
  auto without = CTkCertificateCard::create(*page, *t->app, cert, nullptr);
  without->pack({"top", "x", false, "", ctk::Pad(5), ctk::Pad(5)});
  pump(in());
  EXPECT_EQ(in().call({"grid", "columnconfigure", with->path(), 0, "-minsize"}), "80");
  EXPECT_EQ(in().call({"grid", "columnconfigure", with->path(), 1, "-minsize"}), "120");
  EXPECT_EQ(in().call({"grid", "columnconfigure", with->path(), 2, "-weight"}), "1");
  auto sign = button_at(*with, 0, 4);
  ASSERT_TRUE(sign);
  EXPECT_EQ(sign->text(), "Sign");
  EXPECT_EQ(grid_info(*sign)["-sticky"], "e");
  sign->invoke();
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(at(*without, 0, 4).empty());
  EXPECT_TRUE(label_at(*without, 0, 2));
  // The display name takes the width the card is given.
  EXPECT_GT(label_at(*with, 0, 2)->winfo_width(), label_at(*with, 0, 1)->winfo_width());
  save_shot(in(), "certificate-card");
}

TEST_F(CardsTest, TokenCardRowsSignButtonsAndPinMenu) {
  std::vector<CertificatePtr> three = {certs.qualified("a", "Anna Bianchi", "Firma", {0x01}),
                                       certs.qualified("b", "Bruno Verdi", "Autenticazione", {0x02}),
                                       certs.qualified("c", "Carla Neri", "", {0x03})};
  // Each case takes the first few certificates and says which PIN commands exist; options lists
  // the menu entries expected from that. No entries means no lock button and no menu at all, and
  // the last case shows that an empty token has none even with both commands given.
  struct Case {
    std::size_t certs;
    bool unlock, change;
    std::vector<std::string> options;
  } cases[] = {
      {3, true, true, {"Unlock PIN", "Change PIN"}},
      {3, true, false, {"Unlock PIN"}},
      {1, false, true, {"Change PIN"}},
      {2, false, false, {}},
      {0, true, true, {}},
  };
  page->grid_columnconfigure(0, 1);  // as wide as the page, as in the Tokens tab
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.certs) + (c.unlock ? " unlock" : "") + (c.change ? " change" : ""));
    std::vector<CertificatePtr> list(three.begin(), three.begin() + static_cast<long>(c.certs));
    std::vector<CertificatePtr> made;
    // Declared ahead of the card, since the Sign commands write to it by reference when they are
    // pressed.
    std::vector<CertificatePtr> signed_with;
    int unlocks = 0;
    auto card = CTkTokenCard::create(
        *page, *t->app, list,
        [&](const CertificatePtr& cert) {
          // The returned command keeps its own copy of cert, because the parameter is a reference
          // that need not outlive this call. made records the calls of the factory, signed_with
          // the later clicks.
          made.push_back(cert);
          return [&signed_with, cert] { signed_with.push_back(cert); };
        },
        c.unlock ? std::function<void()>([&] { ++unlocks; }) : nullptr,
        c.change ? std::function<void()>([] {}) : nullptr);
    card->grid({0, 0, 1, 5, "we", ctk::Pad(0), ctk::Pad(0)});
    pump(in());
    EXPECT_EQ(made, list);  // the factory, once per certificate, in order
    for (std::size_t row = 0; row < list.size(); ++row) {
      auto sign = button_at(*card, static_cast<int>(row), 4);
      ASSERT_TRUE(sign);
      EXPECT_EQ(sign->text(), "Sign");
      EXPECT_EQ(label_at(*card, static_cast<int>(row), 2)->text(), list[row]->display_name());
    }
    // Each Sign button runs its own certificate's command.
    for (std::size_t row = list.size(); row-- > 0;) button_at(*card, static_cast<int>(row), 4)->invoke();
    // The rows were pressed from the last to the first, so three certificates a, b, c must be
    // recorded as c, b, a. A row wired to a neighbour's command would break this order.
    EXPECT_EQ(signed_with, std::vector<CertificatePtr>(list.rbegin(), list.rend()));

    auto lock = lock_button(*card);
    auto menus = find_all<quervel::ui::CTkPopupMenu>(*card);
    if (c.options.empty()) {
      EXPECT_FALSE(lock);
      EXPECT_TRUE(menus.empty());
    } else {
      ASSERT_TRUE(lock);
      ASSERT_EQ(menus.size(), 1u);
      auto info = grid_info(*lock);
      EXPECT_EQ(info["-row"], "0");
      EXPECT_EQ(info["-column"], "5");
      EXPECT_EQ(info["-rowspan"], std::to_string(list.size()));
      EXPECT_EQ(info["-sticky"], "e");
      EXPECT_EQ(info["-padx"], "8 0");
      EXPECT_EQ(lock->text(), "");
      EXPECT_EQ(lock->tooltip()->message(), "PIN options");
      std::vector<std::string> texts;
      for (auto& o : menus[0]->options()) texts.push_back(o->text());
      EXPECT_EQ(texts, c.options);
      // The lock button shows the menu below itself, and hides it again.
      lock->invoke();
      ASSERT_TRUE(pump_until(in(), [&] { return menus[0]->showing(); }));
      EXPECT_EQ(menus[0]->winfo_rooty(), lock->winfo_rooty() + lock->winfo_height() + 2);
      if (list.size() == 3 && c.change) save_shot(in(), "token-card-menu");
      lock->invoke();
      EXPECT_FALSE(menus[0]->showing());
      // Unlock PIN comes first whenever it exists, which makes options()[0] the right entry here.
      // The menu has to be opened again, as the second press of the lock button has just hidden
      // it.
      if (c.unlock) {
        lock->invoke();
        ASSERT_TRUE(pump_until(in(), [&] { return menus[0]->showing(); }));
        menus[0]->options()[0]->invoke();
        EXPECT_EQ(unlocks, 1);
        EXPECT_FALSE(menus[0]->showing());
      }
    }
    if (list.size() == 3 && c.change) save_shot(in(), "token-card");
    card->destroy();
    // menus holds shared pointers, so the objects can still be asked after the card has destroyed
    // its windows. With no menus the check holds trivially.
    EXPECT_TRUE(std::all_of(menus.begin(), menus.end(), [](auto& m) { return !m->alive(); }));
  }

  // While an operation runs on the token its PIN menu cannot open.
  int unlocks = 0;
  auto card = CTkTokenCard::create(
      *page, *t->app, {three[0]}, [](const CertificatePtr&) { return [] {}; }, [&] { ++unlocks; }, nullptr, false);
  card->grid({0, 0, 1, 5, "we", ctk::Pad(0), ctk::Pad(0)});
  pump(in());
  ASSERT_EQ(card->lock_button(), lock_button(*card));
  // The final false argument of create() switches the lock button off although an unlock command
  // is given. The menu is still built, and invoke() on the disabled button must leave it hidden.
  EXPECT_FALSE(card->lock_button()->enabled());
  card->lock_button()->invoke();
  pump(in());
  EXPECT_FALSE(find_all<quervel::ui::CTkPopupMenu>(*card).at(0)->showing());
}

}  // namespace
