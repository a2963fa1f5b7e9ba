// The certificate information dialog: the report, word for word, in English
// and with the Italian catalogue, and the dialog around it.
#include <gtest/gtest.h>

#include "fake_monitors.h"
#include "quervel/i18n.h"
#include "quervel/ui/dialog.h"
#include "support/test_certs.h"

namespace {

using namespace testing_support;
using quervel::ui::CTkCertInfoDialog;

// Key usage, a policy with a CPS pointer and a user notice (explicit text
// and a notice reference) and one without qualifiers, two QC statements.
quervel::CertificatePtr full_certificate(TestCerts& certs) {
  CertOptions o;
  // The plus sign puts the common name and serialNumber into one multi-valued RDN, which the
  // report keeps together. The report lists the RDNs backwards, so C=IT, first here, ends its
  // Subject line.
  o.subject = "/C=IT/O=Quervel Test/CN=Mario Rossi+serialNumber=TINIT-RSSMRA80A01H501U/GN=Mario/SN=Rossi";
  // The report prints the serial without its leading zero, so 0A1B comes out as A1B.
  o.serial_hex = "0A1B";
  o.not_before = "20250301093000Z";
  o.not_after = "20300301093000Z";
  o.key_usage = {"digitalSignature", "nonRepudiation"};
  // Given with 1.4 before 1.1, while the expected reports list 1.1 first, so printing them in the
  // order used here would fail the comparison.
  o.qc_statements = {{"0.4.0.1862.1.4", {}}, {"0.4.0.1862.1.1", {}}};
  // OpenSSL configuration lines. The extension line has to come first, because a bracketed heading
  // opens a new section that takes the lines after it; the @ names refer to those sections.
  o.extra_extension_lines = {
      "certificatePolicies = ia5org,@cps_and_notice,0.4.0.194112.1.2",
      "[cps_and_notice]",
      "policyIdentifier = 1.3.76.16.6",
      "CPS.1 = \"https://ca.example/cps\"",
      "userNotice.1 = @notice",
      "[notice]",
      "explicitText = \"UTF8:Certificato qualificato\"",
      "organization = \"Quervel Test\"",
      "noticeNumbers = 1, 2",
  };
  return certs.make("full", o, "");
}

const char* const kEnglish =
    "[Identity]\n"
    "Label: -\n"
    "Display Name: Mario Rossi\n"
    "Subject: 2.5.4.4=Rossi,2.5.4.42=Mario,CN=Mario Rossi+2.5.4.5=TINIT-RSSMRA80A01H501U,O=Quervel Test,C=IT\n"
    "Issuer: CN=Quervel Test Root,O=Quervel Test CA,C=IT\n"
    "\n"
    "[Validity]\n"
    "Serial Number: A1B\n"
    "Not Before: 2025-03-01T09:30:00+00:00\n"
    "Not After: 2030-03-01T09:30:00+00:00\n"
    "\n"
    "[Capabilities]\n"
    "Digital Signature: True\n"
    "Content Commitment: True\n"
    "Key Encipherment: False\n"
    "Key Agreement: False\n"
    "Qualified Signature: True\n"
    "\n"
    "[Policies]\n"
    "  - 1.3.76.16.6\n"
    "      * https://ca.example/cps\n"
    "      * text=\"Certificato qualificato\"; notice_reference(organization=\"Quervel Test\", numbers=[1, 2])\n"
    "  - 0.4.0.194112.1.2\n"
    "\n"
    "[QC Statements]\n"
    "  - 0.4.0.1862.1.1\n"
    "  - 0.4.0.1862.1.4\n"
    "\n";

// Differs from the English text just in headings and field names; the four key usage names and the
// values, True and False included, stay as they are.
const char* const kItalian =
    "[Identità]\n"
    "Etichetta: -\n"
    "Nome visualizzato: Mario Rossi\n"
    "Soggetto: 2.5.4.4=Rossi,2.5.4.42=Mario,CN=Mario Rossi+2.5.4.5=TINIT-RSSMRA80A01H501U,O=Quervel Test,C=IT\n"
    "Emittente: CN=Quervel Test Root,O=Quervel Test CA,C=IT\n"
    "\n"
    "[Validità]\n"
    "Numero di serie: A1B\n"
    "Valido dal: 2025-03-01T09:30:00+00:00\n"
    "Valido fino al: 2030-03-01T09:30:00+00:00\n"
    "\n"
    "[Funzionalità]\n"
    "Digital Signature: True\n"
    "Content Commitment: True\n"
    "Key Encipherment: False\n"
    "Key Agreement: False\n"
    "Firma qualificata: True\n"
    "\n"
    "[Politiche]\n"
    "  - 1.3.76.16.6\n"
    "      * https://ca.example/cps\n"
    "      * text=\"Certificato qualificato\"; notice_reference(organization=\"Quervel Test\", numbers=[1, 2])\n"
    "  - 0.4.0.194112.1.2\n"
    "\n"
    "[Dichiarazioni QC]\n"
    "  - 0.4.0.1862.1.1\n"
    "  - 0.4.0.1862.1.4\n"
    "\n";

class CertInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_DISPLAY();
    t = std::make_unique<AppUnderTest>();
  }
  // The translator outlives a test, so the Italian catalogue has to be dropped here; googletest
  // runs TearDown even when an ASSERT has cut the body short.
  void TearDown() override { quervel::reset_translator_for_testing(); }
  tk::Interp& in() { return t->in(); }
  // The Tk text widget keeps a newline of its own at the end; end-1c leaves it out.
  std::string report(const CTkCertInfoDialog& d) { return d.textbox->get("1.0", "end-1c"); }
  // The text of each range of a tag, joined.
  std::vector<std::string> tagged(const CTkCertInfoDialog& d, const std::string& tag) {
    // Tk answers with a flat list of start and end indices, so the loop takes them in pairs.
    // Tagged stretches that touch count as one range.
    auto ranges = in().call_list({d.textbox->inner(), "tag", "ranges", tag});
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) out.push_back(d.textbox->get(ranges[i], ranges[i + 1]));
    return out;
  }

  TestCerts certs;
  std::unique_ptr<AppUnderTest> t;
};

TEST_F(CertInfoTest, TheReportWordForWordInEnglishAndItalian) {
  auto cert = full_certificate(certs);
  struct Case {
    std::optional<std::string> lang;
    const char* text;
    const char* close;
  } cases[] = {{std::nullopt, kEnglish, "Close"}, {"it", kItalian, "Chiudi"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang.value_or("en"));
    // Starts the pass with no catalogue loaded: the first case reads the built-in English, and the
    // second loads Italian before its dialog is created.
    quervel::reset_translator_for_testing();
    if (c.lang) quervel::setup_locale(c.lang);
    auto d = CTkCertInfoDialog::create(*t->app, cert);
    EXPECT_EQ(report(*d), c.text);
    EXPECT_EQ(d->close_btn->text(), c.close);
    EXPECT_EQ(d->title(), "Mario Rossi");
    if (!c.lang) {
      EXPECT_EQ(tagged(*d, "section"), (std::vector<std::string>{"[Identity]\n", "[Validity]\n", "[Capabilities]\n",
                                                                 "[Policies]\n", "[QC Statements]\n"}));
      auto labels = tagged(*d, "label");
      // Four names under Identity, three under Validity and five under Capabilities make 12. The
      // ASSERT also guards the indexing below.
      ASSERT_EQ(labels.size(), 12u);  // one range per field name, values untagged
      EXPECT_EQ(labels[0], "Label: ");
      EXPECT_EQ(labels[9], "Key Encipherment: ");
      // The first policy's qualifier lines, not tagged mono, split the two policies into separate
      // ranges, while the adjacent QC statements merge into one.
      EXPECT_EQ(tagged(*d, "mono"), (std::vector<std::string>{"  - 1.3.76.16.6\n", "  - 0.4.0.194112.1.2\n",
                                                              "  - 0.4.0.1862.1.1\n  - 0.4.0.1862.1.4\n"}));
      save_shot(in(), "certificate-information");
    }
    d->destroy();
  }
}

TEST_F(CertInfoTest, EmptySectionsKeepTheirHeadings) {
  CertOptions o;
  // With no common name the display name falls back to the organisation. With no key usage the
  // four usage lines are absent and Qualified Signature is False.
  o.subject = "/O=Only An Organisation";
  auto d = CTkCertInfoDialog::create(*t->app, certs.make("bare", o, "Auth", {0x01}));
  std::string text = report(*d);
  EXPECT_NE(text.find("Label: Auth\nDisplay Name: Only An Organisation\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Capabilities]\nQualified Signature: False\n\n[Policies]\n\n[QC Statements]\n\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("[Policies]\n\n[QC Statements]\n\n")) << text;
  d->destroy();
}

TEST_F(CertInfoTest, AModalReadOnlyWindowThatEscapeCloses) {
  auto d = CTkCertInfoDialog::create(*t->app, certs.qualified("q", "Mario Rossi"));
  pump(in());
  EXPECT_TRUE(d->winfo_viewable());
  EXPECT_EQ(in().call({"wm", "geometry", d->path()}).substr(0, 7), "640x480");
  EXPECT_EQ(in().call({"wm", "transient", d->path()}), ".");
  EXPECT_EQ(in().call({"grab", "current"}), d->path());
  // Asks which widget of the dialog has the focus or would get it back, so the answer does not
  // depend on the window manager activating the window.
  EXPECT_EQ(in().call({"focus", "-lastfor", d->path()}), d->close_btn->focus_path());
  EXPECT_EQ(d->textbox->state(), "disabled");
  EXPECT_EQ(in().call({d->textbox->inner(), "cget", "-wrap"}), "word");
  std::string before = report(*d);
  type_keys(in(), d->textbox->inner(), "typed");
  EXPECT_EQ(report(*d), before);
  // Sent to the text, not to the dialog itself, so it shows that Escape works from a child widget.
  press_key(in(), d->textbox->inner(), "Escape");
  EXPECT_FALSE(d->alive());
  // The Close button closes it too; Return anywhere in it presses Close.
  auto again = CTkCertInfoDialog::create(*t->app, certs.qualified("q2", "Mario Rossi"));
  again->close_btn->invoke();
  EXPECT_FALSE(again->alive());
  auto third = CTkCertInfoDialog::create(*t->app, certs.qualified("q3", "Mario Rossi"));
  press_key(in(), third->textbox->inner(), "Return");
  EXPECT_FALSE(third->alive());
}

}  // namespace
