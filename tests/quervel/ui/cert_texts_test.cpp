// What a certificate row and the certificate report say, without a window:
// badges, their tooltips, the policy qualifiers.
#include <gtest/gtest.h>

#include "quervel/i18n.h"
#include "quervel/ui/certificate_card.h"
#include "quervel/ui/dialog.h"
#include "support/test_certs.h"

namespace {

using quervel::ui::CertQualifier;
using testing_support::CertOptions;

// The QUALIFIED badge takes nonRepudiation together with either the QC compliance statement or a
// qualified policy; SIGN takes digitalSignature alone. So "qc-without-commitment" gets just SIGN,
// and "no-key-usage" gets no badge although it has both the statement and the policy.
TEST(CertQualifiers, BadgesFollowQualificationAndDigitalSignature) {
  testing_support::TestCerts certs;
  struct Case {
    std::string name;
    std::vector<std::string> key_usage;
    bool qc_compliance;
    std::vector<std::string> policies;
    // Order matters in the comparison: QUALIFIED comes before SIGN.
    std::vector<CertQualifier> badges;
  } cases[] = {
      {"both", {"digitalSignature", "nonRepudiation"}, true, {}, {CertQualifier::QUALIFIED, CertQualifier::SIGN}},
      {"qualified-only", {"nonRepudiation"}, true, {}, {CertQualifier::QUALIFIED}},
      {"qualified-by-policy", {"nonRepudiation"}, false, {"0.4.0.194112.1.2"}, {CertQualifier::QUALIFIED}},
      {"sign-only", {"digitalSignature"}, false, {}, {CertQualifier::SIGN}},
      {"qc-without-commitment", {"digitalSignature"}, true, {}, {CertQualifier::SIGN}},
      {"neither", {"keyEncipherment"}, false, {}, {}},
      {"no-key-usage", {}, true, {"0.4.0.194112.1.2"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertOptions o;
    o.subject = "/CN=" + c.name;
    o.key_usage = c.key_usage;
    if (c.qc_compliance) o.qc_statements = {{"0.4.0.1862.1.1", {}}};
    for (const auto& p : c.policies) o.policies.push_back({p, std::nullopt, std::nullopt});
    EXPECT_EQ(quervel::ui::cert_qualifiers(*certs.make(c.name, o)), c.badges);
  }
}

TEST(CertQualifiers, TooltipsFollowTheCatalogueAndOtherTextsPassUnchanged) {
  using quervel::ui::qualifier_message;
  EXPECT_EQ(quervel::ui::to_string(CertQualifier::QUALIFIED), "qualified");
  EXPECT_EQ(quervel::ui::to_string(CertQualifier::SIGN), "sign");
  EXPECT_EQ(qualifier_message(CertQualifier::QUALIFIED), "Qualified certificate for electronic signatures");
  EXPECT_EQ(qualifier_message(CertQualifier::SIGN), "Can be used to sign documents");
  EXPECT_EQ(qualifier_message("sign"), "Can be used to sign documents");  // the text names the badge
  EXPECT_EQ(qualifier_message("other"), "other");
  // The lookup is case-sensitive: "Sign" is not the badge name "sign", so it comes back unchanged.
  EXPECT_EQ(qualifier_message("Sign"), "Sign");
  // From here the same calls answer in Italian, so the catalogue is consulted at the time of the
  // call; an unknown text such as "other" still passes through.
  quervel::setup_locale("it");
  EXPECT_EQ(qualifier_message(CertQualifier::QUALIFIED), "Certificato qualificato per firme elettroniche");
  EXPECT_EQ(qualifier_message("sign"), "Può essere usato per firmare documenti");
  EXPECT_EQ(qualifier_message("other"), "other");
  // The translator is shared by the tests in this program. The checks above are EXPECTs, which do
  // not return on failure, so this reset is reached.
  quervel::reset_translator_for_testing();
}

TEST(CertReport, PolicyQualifiers) {
  using quervel::NoticeReference;
  using quervel::UserNotice;
  // Keeps an absent part (nullopt) apart from an empty one; the last two cases print them
  // differently, None against empty quotes.
  auto notice = [](std::optional<std::string> text, std::optional<NoticeReference> ref) {
    UserNotice n;
    n.explicit_text = std::move(text);
    n.notice_reference = std::move(ref);
    return quervel::PolicyQualifier(n);
  };
  // Empty or absent parts are left out: an empty organization with numbers 3 and 17 gives just
  // numbers=[3, 17]. When nothing remains to show, the whole notice is written out field by field
  // instead of as an empty text.
  struct Case {
    quervel::PolicyQualifier pq;
    std::string text;
  } cases[] = {
      {quervel::PolicyQualifier(std::string("https://ca.example/cps")), "https://ca.example/cps"},
      {notice("Firma \"qualificata\"", std::nullopt), "text=\"Firma \"qualificata\"\""},  // nothing escaped
      {notice(std::nullopt, NoticeReference{"", {3, 17}}), "notice_reference(numbers=[3, 17])"},
      {notice(std::nullopt, NoticeReference{"Org", {}}), "notice_reference(organization=\"Org\")"},
      {notice("Testo", NoticeReference{"Org", {1, 2}}),
       "text=\"Testo\"; notice_reference(organization=\"Org\", numbers=[1, 2])"},
      {notice("", NoticeReference{"", {}}),
       "UserNotice(notice_reference=NoticeReference(organization=\"\", notice_numbers=[]), explicit_text=\"\")"},
      {notice(std::nullopt, std::nullopt), "UserNotice(notice_reference=None, explicit_text=None)"},
  };
  // Called on the class, without creating a text box, so the test needs no display.
  for (const auto& c : cases) EXPECT_EQ(quervel::ui::CTkCertTextBox::format_policy_qualifier(c.pq), c.text);
}

}  // namespace
