#include <gtest/gtest.h>

#include <stdexcept>

#include "quervel/i18n.h"
#include "quervel/token.h"

namespace {

using quervel::format_pkcs11_error;

struct Translated : ::testing::Test {
  void TearDown() override { quervel::reset_translator_for_testing(); }
};

TEST(FormatPkcs11Error, EveryRule) {
  struct Case {
    std::optional<ck_rv_t> rv;  // none: no error
    std::string detail;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "Incorrect PIN. 2 tries left.", ""},
      {CKR_PIN_LOCKED, "", "PIN blocked."},
      {CKR_PIN_LOCKED, "Incorrect PIN. 2 tries left.", "PIN blocked."},
      {CKR_PIN_INCORRECT, "", "Incorrect PIN."},
      {CKR_PIN_INCORRECT, "Incorrect PIN. 2 tries left.", "Incorrect PIN. 2 tries left."},
      {CKR_PIN_INCORRECT, "Incorrect PIN. 1 try left.", "Incorrect PIN. 1 try left."},
      {CKR_PIN_INCORRECT, "Incorrect PIN. 1 tries left.", "Incorrect PIN. 1 tries left."},
      {CKR_PIN_INCORRECT, "Incorrect PIN. 02 tries left.", "Incorrect PIN. 02 tries left."},
      {CKR_PIN_INCORRECT, "Incorrect PIN. 3 tries left.\n", "Incorrect PIN. 3 tries left."},
      {CKR_PIN_INCORRECT, " Incorrect PIN. 3 tries left.", " Incorrect PIN. 3 tries left."},
      {CKR_PIN_INCORRECT, "Incorrect PIN.  tries left.", "Incorrect PIN.  tries left."},
      {CKR_PIN_INCORRECT, "PIN blocked.", "PIN blocked."},
      {CKR_PIN_INCORRECT, "Carta bloccata", "Carta bloccata"},
      {CKR_PIN_INVALID, "Carta bloccata", "Invalid PIN."},
      {CKR_PIN_LEN_RANGE, "", "PIN length out of range."},
      {CKR_USER_NOT_LOGGED_IN, "", "User not logged in."},
      {CKR_TOKEN_NOT_PRESENT, "Incorrect PIN.", "TokenNotPresent"},
      {CKR_FUNCTION_NOT_SUPPORTED, "", "FunctionNotSupported"},
  };
  for (const Case& c : cases) {
    std::optional<p11::Error> err;
    if (c.rv) err.emplace(*c.rv);
    EXPECT_EQ(format_pkcs11_error(err, c.detail), c.expected) << c.detail;
  }
}

TEST(FormatPkcs11Error, OtherErrorsShowTheirTextOrKind) {
  p11::Error with_text(CKR_DEVICE_ERROR, "  device error \n");
  EXPECT_EQ(format_pkcs11_error(&with_text), "device error");
  p11::Error own = p11::Error::binding("No token matching criteria label='X' found");
  EXPECT_EQ(format_pkcs11_error(&own), "No token matching criteria label='X' found");
  std::runtime_error plain("  disk full ");
  EXPECT_EQ(format_pkcs11_error(&plain), "disk full");
  std::runtime_error empty("");
  EXPECT_EQ(format_pkcs11_error(&empty), "std::runtime_error");
  EXPECT_EQ(format_pkcs11_error(std::make_exception_ptr(p11::Error(CKR_PIN_LOCKED))), "PIN blocked.");
  EXPECT_EQ(format_pkcs11_error(std::exception_ptr()), "");
  EXPECT_EQ(quervel::error_kind_name(plain), "std::runtime_error");
  EXPECT_EQ(quervel::error_message(p11::Error(CKR_TOKEN_NOT_PRESENT)), "");
}

TEST_F(Translated, FixedTextsFollowTheCatalogue) {
  quervel::setup_locale("it");
  std::optional<p11::Error> incorrect(CKR_PIN_INCORRECT);
  EXPECT_EQ(format_pkcs11_error(incorrect, "Incorrect PIN. 2 tries left."), "PIN errato. Restano 2 tentativi.");
  EXPECT_EQ(format_pkcs11_error(incorrect, "Incorrect PIN. 1 try left."), "PIN errato. Resta 1 tentativo.");
  EXPECT_EQ(format_pkcs11_error(incorrect, ""), "PIN errato.");
  // The middleware's own text is never translated.
  EXPECT_EQ(format_pkcs11_error(incorrect, "Carta bloccata"), "Carta bloccata");
  EXPECT_EQ(format_pkcs11_error(std::optional<p11::Error>(CKR_PIN_LOCKED)), "PIN bloccato.");
}

}  // namespace
