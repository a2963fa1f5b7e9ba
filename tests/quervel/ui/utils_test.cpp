// Which failed logins count as passing conditions, and the PIN key filter.
#include "quervel/ui/utils.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "p11/p11.h"

namespace {

using quervel::ui::is_transient_unlock_error;

TEST(TransientUnlockError, Table) {
  p11::Error not_supported(CKR_FUNCTION_NOT_SUPPORTED);
  p11::Error not_present(CKR_TOKEN_NOT_PRESENT);
  p11::Error wrong_pin(CKR_PIN_INCORRECT);
  p11::Error locked(CKR_PIN_LOCKED, "TokenNotPresent somewhere in the text");
  std::runtime_error plain("reader said FunctionNotSupported");
  std::runtime_error lower("functionnotsupported");
  std::runtime_error other("anything else");
  struct Case {
    const char* name;
    const std::exception* err;
    const std::exception* detect;
    bool transient;
  } cases[] = {
      {"no errors", nullptr, nullptr, false},
      {"function not supported", &not_supported, nullptr, true},
      {"token not present as detection error", &wrong_pin, &not_present, true},
      {"only the detection error", nullptr, &not_supported, true},
      {"wrong PIN alone", &wrong_pin, nullptr, false},
      {"word in a PKCS#11 error's text", &locked, nullptr, true},
      {"word in any error's text", &plain, nullptr, true},
      {"word in lower case", &lower, nullptr, false},
      {"other error", &other, &wrong_pin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_transient_unlock_error(c.err, c.detect), c.transient);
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
