/*
 * Checks the text given for each progress phase, in English and with the Italian catalogue
 * installed, and the helpers that format an ATR, name a library file and pick the middleware. The
 * installed catalogue is state shared by the tests, so the one that changes it also resets it.
 */
#include <gtest/gtest.h>

#include "quervel/i18n.h"
#include "quervel/middleware.h"
#include "support/env.h"

namespace {

using quervel::Progress;
using quervel::phase_message;

TEST(Progress, PhaseMessages) {
  struct Case {
    // 64 bits wide, since 0xFFFFFFFF in the rows does not fit a signed 32-bit int.
    std::int64_t phase;
    std::string fallback;
    std::string expected;
  };
  // Phase 10 prefers a non-empty fallback to "Error", phases such as 3 ignore the fallback, and
  // unknown numbers return it unchanged, even when empty.
  const Case cases[] = {
      {10, "", "Error"},
      {10, "Incorrect PIN. 2 tries left.", "Incorrect PIN. 2 tries left."},
      {3, "", "Reading card data"},
      {3, "anything", "Reading card data"},
      {1, "", "Connecting to card"},
      {9, "", "Done."},
      {42, "t", "t"},
      {42, "", ""},
      {0, "", ""},
      {-1, "t", "t"},
      {0xFFFFFFFFLL, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(phase_message(c.phase, c.fallback), c.expected) << c.phase;
  EXPECT_EQ(phase_message(static_cast<int>(Progress::DONE), ""), "Done.");
  EXPECT_EQ(quervel::message(Progress::SIGN), "Signing");
}

TEST(Progress, FollowsTheInstalledCatalogue) {
  quervel::setup_locale("it");
  EXPECT_EQ(phase_message(5, ""), "Verifica del PIN");
  EXPECT_EQ(phase_message(10, ""), "Errore");
  // The failed EXPECTs above do not end the test, so this reset is still reached.
  quervel::reset_translator_for_testing();
  EXPECT_EQ(phase_message(5, ""), "Verifying PIN");
}

TEST(Middleware, AtrAndLibraryNames) {
  EXPECT_EQ(quervel::atr_to_string(std::vector<std::uint8_t>{59, 143, 128}), "3B 8F 80");
  EXPECT_EQ(quervel::atr_to_string(std::vector<std::uint8_t>{0x00, 0x0a}), "00 0A");
  EXPECT_EQ(quervel::atr_to_string({}), "");
  EXPECT_EQ(quervel::platform_library_name("foo"), "libfoo.so");
}

TEST(Middleware, ConfiguredName) {
  {
    testing_support::ScopedEnv env("QUERVEL_MIDDLEWARE", std::nullopt);
    EXPECT_EQ(quervel::configured_middleware_name(), "tesvane");
  }
  {
    testing_support::ScopedEnv env("QUERVEL_MIDDLEWARE", "");
    EXPECT_EQ(quervel::configured_middleware_name(), "tesvane");
  }
  testing_support::ScopedEnv env("QUERVEL_MIDDLEWARE", "foo");
  EXPECT_EQ(quervel::configured_middleware_name(), "foo");
}

}  // namespace
