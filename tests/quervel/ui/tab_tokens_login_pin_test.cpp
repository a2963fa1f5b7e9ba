// The PIN check of the token login, without a window.
#include <gtest/gtest.h>

#include "quervel/i18n.h"
#include "quervel/ui/tab_tokens.h"

namespace {

using quervel::Secret;
using quervel::ui::check_login_pin;

TEST(LoginPin, AnIdentityCardsPinIsDigitsWithoutTheBlanksAroundThem) {
  struct Case {
    bool cie;
    std::string typed;
    std::string pin;      // what the token gets
    std::string refusal;  // or why not
  } cases[] = {
      {true, "12345678", "12345678", ""},
      {true, " \t12345678 \n", "12345678", ""},
      {true, "1", "1", ""},  // no length rule
      {true, "   ", "", "PIN is required."},
      {true, "1234 5678", "", "The CIE PIN must contain digits only."},
      {true, "1234a678", "", "The CIE PIN must contain digits only."},
      {true, "-1234", "", "The CIE PIN must contain digits only."},
      // Digits of other scripts are not the card's digits.
      {true, "1234\u0665678", "", "The CIE PIN must contain digits only."},
      {true, "\u00B2345", "", "The CIE PIN must contain digits only."},
      // Any other token's PIN goes exactly as typed.
      {false, " pass word ", " pass word ", ""},
      {false, "   ", "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto checked = check_login_pin(c.cie, Secret(c.typed));
    EXPECT_EQ(checked.pin.view(), c.pin);
    EXPECT_EQ(checked.refusal, c.refusal);
  }
}

TEST(LoginPin, RefusalsFollowTheCatalogue) {
  quervel::setup_locale("it");
  EXPECT_EQ(check_login_pin(true, Secret(" ")).refusal, "Il PIN è obbligatorio.");
  EXPECT_EQ(check_login_pin(true, Secret("x")).refusal, "Il PIN della CIE deve contenere solo cifre.");
  quervel::reset_translator_for_testing();
}

}  // namespace
