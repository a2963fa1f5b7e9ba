// Which failed logins count as passing conditions, and the PIN key filter.
#include "quervel/ui/utils.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "p11/p11.h"

namespace {

using quervel::ui::is_transient_unlock_error;

// Decided by the return value alone: an error's text never counts, so a
// module or a wrapper wording its failures otherwise changes nothing.
TEST(TransientUnlockError, ByReturnValue) {
  struct Case {
    ck_rv_t rv;
    bool transient;
  } cases[] = {
      {CKR_FUNCTION_NOT_SUPPORTED, true}, {CKR_TOKEN_NOT_PRESENT, true},
      {CKR_PIN_INCORRECT, false},         {CKR_PIN_LOCKED, false},
      {CKR_DEVICE_REMOVED, false},        {CKR_TOKEN_NOT_RECOGNIZED, false},
      {CKR_FUNCTION_FAILED, false},       {CKR_SLOT_ID_INVALID, false},
      {CKR_VENDOR_DEFINED, false},
  };
  p11::Error wrong_pin(CKR_PIN_INCORRECT);
  for (const auto& c : cases) {
    SCOPED_TRACE(p11::rv_name(c.rv));
    p11::Error bare(c.rv);
    p11::Error worded(c.rv, "the module's own words");
    EXPECT_EQ(is_transient_unlock_error(&bare, nullptr), c.transient);
    EXPECT_EQ(is_transient_unlock_error(&worded, nullptr), c.transient);
    // The token's detection error counts as much as the login's own.
    EXPECT_EQ(is_transient_unlock_error(nullptr, &bare), c.transient);
    EXPECT_EQ(is_transient_unlock_error(&wrong_pin, &bare), c.transient);
  }
}

TEST(TransientUnlockError, NeitherNamesNorTextsCount) {
  p11::Error named_in_text(CKR_PIN_LOCKED, "TokenNotPresent somewhere in the text");
  p11::Error binding = p11::Error::binding("FunctionNotSupported");
  std::runtime_error plain("reader said FunctionNotSupported");
  std::runtime_error other("anything else");
  struct Case {
    const char* name;
    const std::exception* err;
    const std::exception* detect;
  } cases[] = {
      {"no errors", nullptr, nullptr},
      {"kind name in a PKCS#11 error's text", &named_in_text, nullptr},
      {"kind name as a binding error's text", &binding, nullptr},
      {"kind name in another error's text", &plain, nullptr},
      {"other errors", &other, &named_in_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_transient_unlock_error(c.err, c.detect));
  }
}

TEST(PinDigits, AsciiDigitsOnly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0123456789", true}, {"", false},       {"12a", false},      {" 1", false},
               {"\u00B2", false},    {"\u0663", false}, {"\uFF11", false},   {"1\u00B9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quervel::ui::is_pin_digits(c.text), c.ok);
  }
}

}  // namespace
