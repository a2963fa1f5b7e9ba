#include "quervel/ui/scaling.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace quervel {
namespace {

using testing_support::ScopedEnv;
using Opt = std::optional<double>;

TEST(ParsePositiveFloat, FollowsFloatParsingAndRefusesNonPositive) {
  struct Case {
    std::optional<std::string> in;
    Opt out;
  };
  const Case cases[] = {
      {"1.5", 1.5},     {" 2 ", 2.0},     {"\t1.25\n", 1.25}, {"+3", 3.0},   {"1e1", 10.0},
      {".5", 0.5},      {"2.", 2.0},      {"1_5", 15.0},      {"0", {}},     {"-1", {}},
      {"-0.0", {}},     {"abc", {}},      {"", {}},           {std::nullopt, {}},
      {"1,5", {}},      {"inf", {}},      {"nan", {}},        {"1e999", {}}, {"0x10", {}},
      {"1__5", {}},     {"_15", {}},      {"1 5", {}},        {"++1", {}},   {"1e", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(parse_positive_float(c.in ? std::optional<std::string_view>(*c.in) : std::nullopt), c.out);
  }
}

TEST(ParseQtScreenScaleFactors, TakesTheLargestValidFactor) {
  struct Case {
    std::optional<std::string> in;
    Opt out;
  };
  const Case cases[] = {
      {"eDP-1=1.5;HDMI-1=2", 2.0}, {"1.5,2", 2.0},   {"", {}},          {std::nullopt, {}},
      {";;,", {}},                 {"a=x;b=1.25", 1.25}, {"a=b=3", {}}, {" 1.5 ; ", 1.5},
      {"a = 3 , 2", 3.0},          {"0;-2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(parse_qt_screen_scale_factors(c.in ? std::optional<std::string_view>(*c.in) : std::nullopt),
              c.out);
  }
}

TEST(GetUiScale, ReadsTheVariablesInOrder) {
  struct Case {
    std::optional<std::string> gdk, qt, screens;
    double out;
  };
  const Case cases[] = {
      {"2", "3", "4", 2.0},
      {"0", "1.5", "4", 1.5},
      {"word", std::nullopt, "a=1.25;b=1.75", 1.75},
      {"", "", "3", 3.0},
      {std::nullopt, std::nullopt, std::nullopt, 1.0},
      {"-1", "x", "y", 1.0},
  };
  for (const Case& c : cases) {
    ScopedEnv a("GDK_SCALE", c.gdk), b("QT_SCALE_FACTOR", c.qt), s("QT_SCREEN_SCALE_FACTORS", c.screens);
    EXPECT_DOUBLE_EQ(get_ui_scale(), c.out);
  }
}

}  // namespace
}  // namespace quervel
