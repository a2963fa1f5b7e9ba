/*
 * Checks how a UI scale factor is read from text and from the environment, and how one is derived
 * from a display's DPI. Each test walks a table of inputs and expected results. The environment
 * cases set three variables through scoped objects that live for one loop pass, and a recording
 * hook collects what setup_hidpi_scaling hands over.
 */
#include "quervel/ui/scaling.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ctk/ctk.h"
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
  // Blanks around the number and single underscores between digits are accepted, so "1_5" gives
  // 15. "1e999" is beyond the range of a double and is refused like "inf".
  const Case cases[] = {
      {"1.5", 1.5},     {" 2 ", 2.0},     {"\t1.25\n", 1.25}, {"+3", 3.0},   {"1e1", 10.0},
      {".5", 0.5},      {"2.", 2.0},      {"1_5", 15.0},      {"0", {}},     {"-1", {}},
      {"-0.0", {}},     {"abc", {}},      {"", {}},           {std::nullopt, {}},
      {"1,5", {}},      {"inf", {}},      {"nan", {}},        {"1e999", {}}, {"0x10", {}},
      {"1__5", {}},     {"_15", {}},      {"1 5", {}},        {"++1", {}},   {"1e", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    // The conversion is spelled out so that an absent value stays absent instead of becoming an
    // empty view.
    EXPECT_EQ(parse_positive_float(c.in ? std::optional<std::string_view>(*c.in) : std::nullopt), c.out);
  }
}

TEST(ParseQtScreenScaleFactors, TakesTheLargestValidFactor) {
  struct Case {
    std::optional<std::string> in;
    Opt out;
  };
  // A bad entry is skipped without spoiling the list, so "a=x;b=1.25" gives 1.25. Two equals signs
  // make an entry bad.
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
  // An unusable value falls through to the next variable: with "0" first, the 1.5 of
  // QT_SCALE_FACTOR wins over the screens' 4.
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

// The hook is a free function without state of its own, so it records here.
std::vector<double> g_handed;
void record_factor(double factor) { g_handed.push_back(factor); }

// An empty list means the hook must not be called. A 1.0 named by the environment is still handed
// over, unlike the 1.0 that get_ui_scale falls back to.
TEST(SetupHidpiScaling, HandsTheToolkitOnlyAFactorTheEnvironmentNames) {
  struct Case {
    std::optional<std::string> gdk, qt, screens;
    std::vector<double> handed;
  };
  // Without one the toolkit keeps following the display's DPI.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {}},    {"", "0", "x", {}},
      {"1", std::nullopt, std::nullopt, {1.0}},          {"word", "1.5", "a=3", {1.5}},
      {std::nullopt, std::nullopt, "a=1.25;b=2", {2.0}},
  };
  set_scale_hook(&record_factor);
  for (const Case& c : cases) {
    ScopedEnv a("GDK_SCALE", c.gdk), b("QT_SCALE_FACTOR", c.qt), s("QT_SCREEN_SCALE_FACTORS", c.screens);
    g_handed.clear();
    setup_hidpi_scaling();
    EXPECT_EQ(g_handed, c.handed);
  }
  // Later tests must not reach record_factor.
  set_scale_hook(nullptr);
}

TEST(DpiScaling, QuarterStepsFromTheDisplaysDpi) {
  struct Case {
    double dpi, factor;
  };
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // 120 / 96 is 1.25, while 100 / 96 is about 1.04 and goes to 1.0. A huge DPI stops at 4.0, but
  // infinity gives 1.0.
  const Case cases[] = {{96, 1.0}, {100, 1.0}, {120, 1.25}, {144, 1.5},  {168, 1.75}, {192, 2.0},  {288, 3.0},
                        {72, 1.0}, {40, 1.0},  {0, 1.0},    {-192, 1.0}, {1e6, 4.0},  {kNaN, 1.0}, {kInf, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    EXPECT_DOUBLE_EQ(ctk::dpi_scaling(c.dpi), c.factor);
  }
}

}  // namespace
}  // namespace quervel
