// Tokens against SoftHSM through tesvane: identity, card types, certificate
// detection, the identity-card cache.
#include "support/token_rig.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "quervel/middleware.h"
#include "quervel/token.h"
#include "support/rig.h"

namespace {

using namespace testing_support;
using quervel::Middleware;
using quervel::Token;
using quervel::TokenPtr;

// Twelve digits, not all zero: the form the table below accepts as a PAN. The certificate cache
// uses it as its key.
constexpr const char* kPan = "123456789012";

// The rig starts without tokens; each test adds its own and then lists them through the shared
// middleware, which also runs the first detection.
class TokenRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_RIG(softhsm_available(), "SoftHSM2");
    rig = std::make_unique<TokenRig>();
  }

  // Each call lists the reader again and returns a token with the values presented at that moment,
  // so a test can change a label and call again. It throws because the ASSERT macros cannot be
  // used in a function that returns a value.
  TokenPtr token(const std::string& reader) {
    auto tokens = Middleware::shared()->get_tokens(reader);
    if (tokens.size() != 1) throw std::runtime_error("expected one token in " + reader);
    return tokens[0];
  }

  // A token presented as an identity card (label "CIE", a PAN as serial).
  void add_cie(const std::string& real_label, const std::string& reader, const std::string& pan = kPan) {
    // The token keeps its real label inside SoftHSM, and the rig's calls go on using it; "CIE" is
    // only what the program sees.
    rig->add_token(real_label, reader);
    rig->tesvane().token(real_label, "label", "CIE").token(real_label, "serial", pan);
  }

  std::unique_ptr<TokenRig> rig;
};

// One SoftHSM token plays all the rows: tesvane presents new values for each, and the listing in
// the loop picks them up.
TEST_F(TokenRigTest, IdentityAndCardType) {
  rig->add_token("T", "Reader T");
  struct Case {
    std::string label, model, manufacturer, serial;
    std::string card_type;
    bool is_cie;
    std::optional<std::string> pan, display_serial;
    bool pin_management, unlock_and_change;
  };
  const std::optional<std::string> none;
  // The label "CIE" or the model "CIE 3.0" makes an identity card, but the label "CIE 3.0" with
  // the model "IAS" does not. A serial is trimmed before use, so " 123456789012 " is a PAN, while
  // 11 digits, 13 digits or twelve zeros are shown but are no PAN. A serial with a valid non-ASCII
  // letter is not shown at all, whereas a stray byte is dropped and leaves "1234".
  const Case cases[] = {
      {"CIE", "", "", "", "CIE", true, none, none, false, true},
      {"Firma", "CIE 3.0", "", "", "CIE 3.0", true, none, none, false, true},
      {"CIE 3.0", "IAS", "", "", "IAS", false, none, none, false, false},
      {"abc", "", "SOCIETE X", "", "abc", false, none, none, false, false},
      {"cns", "", "", "", "cns", false, none, none, true, true},
      {"Token", "XY", "CNS Provider", "", "XY", false, none, none, false, false},
      {"Token", "Model", "Maker", "", "Unknown", false, none, none, false, false},
      {"CIE", "", "", " 123456789012 ", "CIE", true, "123456789012", "123456789012", false, true},
      {"CIE", "", "", "000000000000", "CIE", true, none, "000000000000", false, true},
      {"CIE", "", "", "12345678901", "CIE", true, none, "12345678901", false, true},
      {"CIE", "", "", "1234567890123", "CIE", true, none, "1234567890123", false, true},
      {"Token", "", "", "1234    ", "Unknown", false, none, "1234", false, false},
      {"Token", "", "", "12\xc3\xa9" "4", "Unknown", false, none, none, false, false},
      {"Token", "", "", "\xff" "1234", "Unknown", false, none, "1234", false, false},  // bad UTF-8 dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + "/" + c.model + "/" + c.manufacturer + "/" + c.serial);
    rig->tesvane()
        .token("T", "label", c.label)
        .token("T", "model", c.model)
        .token("T", "manufacturer", c.manufacturer)
        .token("T", "serial", c.serial);
    TokenPtr t = token("Reader T");
    EXPECT_EQ(t->label(), c.label);
    EXPECT_EQ(t->card_type(), c.card_type);
    EXPECT_EQ(t->is_cie(), c.is_cie);
    EXPECT_EQ(t->cie_pan(), c.pan);
    EXPECT_EQ(t->display_serial(), c.display_serial);
    // With no detection error to explain, the hint is simply the serial, or nothing when there is
    // none to show.
    EXPECT_EQ(t->unlock_hint(), c.display_serial);
    EXPECT_EQ(t->supports_pin_management(), c.pin_management);
    EXPECT_EQ(t->supports_unlock(), c.unlock_and_change);
    EXPECT_EQ(t->supports_change_pin(), c.unlock_and_change);
    // With an empty list and no error, only an identity card asks for a login; another card may
    // really hold no certificates.
    EXPECT_EQ(t->needs_login(), c.is_cie);  // no certificates here
  }
  rig->tesvane().token("T", "label", "CIE").token("T", "serial", kPan);
  // The serial tells two identity cards apart on display, while to_string() leaves it out.
  EXPECT_EQ(token("Reader T")->display_label(), "CIE 123456789012");
  EXPECT_EQ(token("Reader T")->to_string(), "<Token: CIE>");
  rig->tesvane().token("T", "label", "").token("T", "serial", "");
  EXPECT_EQ(token("Reader T")->display_label(), "Token");
}

TEST_F(TokenRigTest, DetectionPinsAndTheDiagnosticLine) {
  rig->add_token("CNS-A", "Reader A");
  // Several rows try a wrong PIN, and each must be refused as incorrect instead of finding the PIN
  // locked by the rows before.
  rig->tesvane().token("CNS-A", "label", "CNS").token("CNS-A", "lock_after", "0");
  rig->add_cert("CNS-A", rig->issue_qualified("public", "/CN=Public"), "01", "public");
  // Only a login shows this second certificate, so a count of 1 means read without login and 2
  // means logged in.
  rig->add_cert("CNS-A", rig->issue_qualified("private", "/CN=Private"), "02", "private", TokenRig::PRIVATE_CERT);

  struct Case {
    std::optional<std::string> pin;
    std::optional<std::string> env;
    std::string line;  // on standard error
    std::size_t certs;
    std::string error_kind;
  };
  const std::string prefix = "[Quervel] Token.detect label='CNS' using PIN len=";
  const Case cases[] = {
      {std::nullopt, std::nullopt, "", 1, ""},             // no login: the public certificate only
      {std::string(kUserPin), std::nullopt, prefix + "8\n", 2, ""},
      {std::nullopt, std::string(kUserPin), prefix + "8\n", 2, ""},  // the environment's PIN
      {std::nullopt, std::string(""), "", 1, ""},          // empty: as if unset
      {std::string(kUserPin), std::string("99999999"), prefix + "8\n", 2, ""},
      {std::string("99999999"), std::nullopt, prefix + "8\n", 0, "PinIncorrect"},
      {std::string(""), std::nullopt, prefix + "0\n", 0, "PinIncorrect"},  // an empty PIN still logs in
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin.value_or("(none)") + " env " + c.env.value_or("(unset)"));
    // An empty Secret stands for no PIN, so the unset and the empty rows are the same from here
    // on.
    quervel::Token::set_environment_pin(quervel::Secret(c.env.value_or("")));
    ::testing::internal::CaptureStderr();
    TokenPtr t = token("Reader A");
    // Ends the first capture, since only one can be active at a time. This text is not checked;
    // the line compared below is the one refresh writes.
    std::string err = ::testing::internal::GetCapturedStderr();
    // The first detection, made with the environment's PIN when there is one.
    EXPECT_EQ(t->certs().size(), !c.env || c.env->empty() ? 1u : *c.env == kUserPin ? 2u : 0u);
    ::testing::internal::CaptureStderr();
    // A given PIN goes before the environment's, and no PIN falls back on it. A refused login
    // empties the list: in the sixth row the first detection finds the public certificate, and
    // after the wrong PIN there are 0.
    t->refresh(c.pin);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.line);
    // The diagnostic line may tell the length of the PIN but never its digits.
    EXPECT_EQ(err.find(kUserPin), std::string::npos);
    EXPECT_EQ(t->certs().size(), c.certs);
    EXPECT_EQ(t->detect_error() ? t->detect_error()->kind() : "", c.error_kind);
    if (!c.error_kind.empty()) {
      EXPECT_EQ(t->unlock_hint(), quervel::format_pkcs11_error(t->detect_error()));
    }
  }
  // The environment PIN is static and outlives the test; left set, it would log later tests in.
  quervel::Token::set_environment_pin(quervel::Secret());
}

TEST_F(TokenRigTest, ReadsCertificatesAndWhatTheyCarry) {
  rig->add_token("CNS-A", "Reader A");
  testing_support::Issued leaf = rig->issue_qualified("leaf", "/CN=Mario Rossi");
  rig->add_cert("CNS-A", leaf, "0a0b", "firma");
  auto tokens = Middleware::shared()->get_tokens("Reader A");
  ASSERT_EQ(tokens.size(), 1u);
  quervel::CertificateList certs = tokens[0]->certs();
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0]->label(), "firma");
  // The rig takes the identifier as hexadecimal text, so "0a0b" becomes two bytes.
  EXPECT_EQ(certs[0]->cert_id(), (quervel::Bytes{0x0a, 0x0b}));
  EXPECT_EQ(certs[0]->token_label(), "CNS-A");
  EXPECT_EQ(certs[0]->lib_path(), tesvane_module().string());
  EXPECT_EQ(certs[0]->display_name(), "Mario Rossi");
  EXPECT_TRUE(certs[0]->qualified_signature());
  EXPECT_FALSE(tokens[0]->detect_error());
  // The certificate is public, so the first detection reads it without any PIN.
  EXPECT_FALSE(tokens[0]->needs_login());
}

TEST_F(TokenRigTest, SkipsObjectsThatAreNoX509CertificateWithValueAndId) {
  rig->add_token("CNS-A", "Reader A");
  testing_support::Issued leaf = rig->issue_qualified("leaf", "/CN=Kept");
  rig->add_cert("CNS-A", leaf, "01", "kept");
  using A = SoftHsm::Attribute;
  // Builds a certificate object attribute by attribute, so that a test can leave one out or store
  // a value that is no certificate. CKA_TOKEN makes it a lasting object; a session object would
  // vanish with the session that created it.
  auto object = [&](unsigned long type, const std::string& value, const std::string& id) {
    std::vector<A> attrs = {A::ulong(CKA_CLASS, CKO_CERTIFICATE), A::ulong(CKA_CERTIFICATE_TYPE, type),
                            A::bytes(CKA_TOKEN, std::string(1, '\1')), A::bytes(CKA_SUBJECT, "x"),
                            A::bytes(CKA_VALUE, value)};
    // An empty id leaves the attribute out altogether instead of storing an empty one.
    if (!id.empty()) attrs.push_back(A::bytes(CKA_ID, id));
    rig->hsm().create_object("CNS-A", attrs);
  };
  // The value is a good certificate, so the absent identifier is the only reason to skip it.
  object(CKC_X_509, leaf.der, "");                       // no identifier
  object(0x80504750, "not a certificate", "\x03");  // SoftHSM's OpenPGP type: not X.509, never parsed
  TokenPtr t = token("Reader A");
  ASSERT_EQ(t->certs().size(), 1u);
  EXPECT_EQ(t->certs()[0]->label(), "kept");
  EXPECT_FALSE(t->detect_error());

  // An X.509 object whose value does not parse stops the listing.
  object(CKC_X_509, "not a certificate", "\x04");
  Middleware::reset_shared();
  // This error leaves get_tokens() itself. PKCS#11 errors during detection are recorded in
  // detect_error() instead, as the next test shows.
  EXPECT_THROW(Middleware::shared()->get_tokens("Reader A"), quervel::CertificateError);
}

TEST_F(TokenRigTest, AnErrorKeepsWhatWasReadBeforeIt) {
  add_cie("CIE-A", "Reader A");
  for (const char* id : {"01", "02", "03"}) rig->add_cert("CIE-A", rig->issue_qualified(id, "/CN=C"), id, id);
  rig->tesvane().token("CIE-A", "attribute_error", "2 0x30");  // the second object: CKR_DEVICE_ERROR
  rig->add_token("CNS-B", "Reader B");
  TokenPtr t = token("Reader A");
  // Of three certificates the first was read before the failure and stays; the list is neither
  // emptied nor filled further.
  EXPECT_EQ(t->certs().size(), 1u);
  ASSERT_TRUE(t->detect_error());
  EXPECT_TRUE(t->detect_error()->is(CKR_DEVICE_ERROR));
  // One certificate is enough for the identity card not to ask for a login, even though an error
  // is recorded.
  EXPECT_FALSE(t->needs_login());
  EXPECT_EQ(t->unlock_hint(),
            "The card's module libtesvane.so failed in C_GetAttributeValue: the device reported an "
            "error (CKR_DEVICE_ERROR).");

  // A card that went away (the identity card above would fall back on its cache).
  rig->tesvane().token("CNS-B", "open_session_error", "0xE0");
  // Here the session does not open at all, so nothing is read and the list is empty. The hint
  // names the call that failed, which differs from the one above.
  TokenPtr gone = token("Reader B");
  EXPECT_TRUE(gone->certs().empty());
  ASSERT_TRUE(gone->detect_error());
  EXPECT_EQ(gone->detect_error()->kind(), "TokenNotPresent");
  EXPECT_EQ(gone->unlock_hint(),
            "The card's module libtesvane.so failed in C_OpenSession: the card is not in the "
            "reader (CKR_TOKEN_NOT_PRESENT).");
}

// Both cards present the same PAN, and the cache is shared by all tokens. What the first one reads
// after its login is therefore what the second one shows.
TEST_F(TokenRigTest, IdentityCardCache) {
  add_cie("CIE-A", "Reader A");
  rig->add_cert("CIE-A", rig->issue_qualified("sign", "/CN=Sign"), "01", "firma", TokenRig::PRIVATE_CERT);
  rig->add_cert("CIE-A", rig->issue_qualified("auth", "/CN=Auth"), "02", "auth", TokenRig::PRIVATE_CERT);
  add_cie("CIE-B", "Reader B");  // the same card again, with no certificate objects this time

  TokenPtr a = token("Reader A");
  EXPECT_TRUE(a->needs_login());  // the objects are private
  // The detection without a login found nothing, and an empty result must not count as a cached
  // one.
  EXPECT_FALSE(Token::cached_certificates(kPan));
  a->refresh(kUserPin);
  ASSERT_EQ(a->certs().size(), 2u);
  auto cached = Token::cached_certificates(kPan);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->size(), 2u);
  EXPECT_EQ(cached->at(0).cert_der, a->certs()[0]->der());

  // A new token of the same PAN shows the cached certificates without a login.
  TokenPtr b = token("Reader B");
  ASSERT_EQ(b->certs().size(), 2u);
  // The second token builds its own certificate objects from the cached bytes: the identifier is
  // the same, the object is not.
  EXPECT_NE(b->certs()[0], a->certs()[0]);
  EXPECT_EQ(b->certs()[0]->token_label(), "CIE");
  EXPECT_EQ(b->certs()[0]->cert_id(), a->certs()[0]->cert_id());
  EXPECT_FALSE(b->detect_error());
  EXPECT_FALSE(b->needs_login());

  // A failure without a PIN is covered by the cache...
  rig->tesvane().token("CIE-B", "open_session_error", "0xE0");
  // No PIN was given, so the user has nothing to correct, and the cached list is shown without an
  // error.
  b->refresh();
  EXPECT_EQ(b->certs().size(), 2u);
  EXPECT_FALSE(b->detect_error());
  // The session has to open again, or the wrong PIN below would never reach the login.
  rig->tesvane().token("CIE-B", "open_session_error", "0");

  // ...but a wrong PIN stays a wrong PIN.
  b->refresh("99999999");
  // The cached certificates and the error stand together here, unlike on the services card above,
  // where a refused PIN leaves an empty list.
  EXPECT_EQ(b->certs().size(), 2u);
  ASSERT_TRUE(b->detect_error());
  EXPECT_TRUE(b->detect_error()->is(CKR_PIN_INCORRECT));
}

TEST_F(TokenRigTest, AnotherMiddlewareDefersAnIdentityCardUntilRefresh) {
  add_cie("CIE-A", "Reader A");
  rig->add_cert("CIE-A", rig->issue_qualified("sign", "/CN=Sign"), "01", "firma");
  // With this PAN in the cache, the empty list further down proves that a deferred token does not
  // look there either.
  token("Reader A")->refresh();  // fills the cache
  Middleware::reset_shared();

  // As another middleware lists it: without eager detection.
  auto m = Middleware::shared();
  std::vector<TokenPtr> tokens;
  // Goes through the binding's own list because get_tokens() would detect at once; the false
  // passed to create() is what puts the detection off.
  for (const p11::Token& t : m->lib()->tokens()) {
    if (t.label() == "CIE") tokens.push_back(Token::create(t, m->lib_path(), m, "Unknown", false));
  }
  ASSERT_EQ(tokens.size(), 1u);
  TokenPtr t = tokens[0];
  EXPECT_TRUE(t->detection_deferred());
  EXPECT_TRUE(t->certs().empty());
  EXPECT_TRUE(t->needs_login());
  // The certificate is public, so a refresh without a PIN is enough to read it and end the
  // deferral.
  t->refresh();
  EXPECT_FALSE(t->detection_deferred());
  EXPECT_EQ(t->certs().size(), 1u);
}

}  // namespace
