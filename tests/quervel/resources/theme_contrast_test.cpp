// Every text and icon of the window against what it is drawn on, in both
// appearance modes, with the colours read from the theme file and the icons'
// SVG sources: text at least 4.5:1, icons and the focus ring at least 3:1
// (WCAG 2.1 relative luminance).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kResources = fs::path(QUERVEL_SOURCE_DIR) / "src/quervel/resources";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "#rrggbb" to its relative luminance; throws for anything else, so that a
// colour the test cannot judge (a Tk colour name) fails it.
double luminance(const std::string& color) {
  static const std::regex hex("#[0-9a-fA-F]{6}");
  if (!std::regex_match(color, hex)) throw std::invalid_argument("not a #rrggbb colour: \"" + color + "\"");
  double l = 0;
  const double weights[3] = {0.2126, 0.7152, 0.0722};
  for (int i = 0; i < 3; ++i) {
    double c = std::stoi(color.substr(1 + 2 * static_cast<std::size_t>(i), 2), nullptr, 16) / 255.0;
    c = c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    l += weights[i] * c;
  }
  return l;
}

double contrast(const std::string& a, const std::string& b) {
  double la = luminance(a);
  double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(ThemeContrast, RatiosAsTheGuidelinesGiveThem) {
  struct Case {
    const char* fore;
    const char* back;
    double ratio;
  } cases[] = {
      {"#000000", "#ffffff", 21.0}, {"#ffffff", "#ffffff", 1.0},  {"#767676", "#ffffff", 4.54},
      {"#777777", "#ffffff", 4.48}, {"#ffffff", "#0f766e", 5.47},
  };
  for (const auto& c : cases) EXPECT_NEAR(contrast(c.fore, c.back), c.ratio, 0.005) << c.fore << " on " << c.back;
  EXPECT_THROW(luminance("orange"), std::invalid_argument);
}

// One colour of the theme, by widget kind and key.
struct Key {
  std::string kind;
  std::string key;
};

// What sits on what, and the least ratio it needs.
struct Pair {
  std::string what;
  std::vector<Key> fore;
  std::vector<Key> back;
  double least;
};

constexpr double kText = 4.5;
constexpr double kGraphic = 3.0;

// Everything a widget may stand on: the windows, frames, and frames on frames.
const std::vector<Key> kSurfaces = {
    {"CTk", "fg_color"}, {"CTkToplevel", "fg_color"}, {"CTkFrame", "fg_color"}, {"CTkFrame", "top_fg_color"}};

std::vector<Key> surfaces_and(std::vector<Key> more) {
  std::vector<Key> all = kSurfaces;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

const std::vector<Pair> kPairs = {
    {"label text", {{"CTkLabel", "text_color"}}, kSurfaces, kText},
    {"hint text", {{"CTkLabel", "hint_text_color"}}, kSurfaces, kText},
    {"warning text", {{"CTkLabel", "warning_text_color"}}, kSurfaces, kText},
    {"button text", {{"CTkButton", "text_color"}}, {{"CTkButton", "fg_color"}, {"CTkButton", "hover_color"}}, kText},
    // A disabled button is its outline: its text and icon stand on the surface.
    {"disabled button text", {{"CTkButton", "text_color_disabled"}}, kSurfaces, kText},
    {"entry text",
     {{"CTkEntry", "text_color"}, {"CTkEntry", "placeholder_text_color"}},
     {{"CTkEntry", "fg_color"}},
     kText},
    // A field's edge tells it from the panel around it and from its own inside.
    {"field border",
     {{"CTkEntry", "border_color"}, {"CTkComboBox", "border_color"}},
     surfaces_and({{"CTkEntry", "fg_color"}, {"CTkComboBox", "fg_color"}}),
     kGraphic},
    {"type menu text", {{"CTkComboBox", "text_color"}}, {{"CTkComboBox", "fg_color"}}, kText},
    {"type menu arrow", {{"CTkComboBox", "button_color"}}, {{"CTkComboBox", "fg_color"}}, kGraphic},
    {"text box text", {{"CTkTextbox", "text_color"}}, {{"CTkTextbox", "fg_color"}}, kText},
    // Drop-down lists and tooltips.
    {"menu text",
     {{"DropdownMenu", "text_color"}},
     {{"DropdownMenu", "fg_color"}, {"DropdownMenu", "hover_color"}},
     kText},
    // The title menu's entry: a label's text, on the lists' hover colour when pointed at.
    {"title menu", {{"CTkLabel", "text_color"}}, {{"DropdownMenu", "hover_color"}}, kText},
    {"shown tab",
     {{"CTkSegmentedButton", "text_color"}},
     {{"CTkSegmentedButton", "selected_color"}, {"CTkSegmentedButton", "selected_hover_color"}},
     kText},
    {"other tabs",
     {{"CTkSegmentedButton", "unselected_text_color"}},
     {{"CTkSegmentedButton", "unselected_color"}, {"CTkSegmentedButton", "unselected_hover_color"}},
     kText},
    // The ring stands outside the widget's shape, on what the widget stands on.
    {"focus ring", {{"CTk", "focus_color"}}, surfaces_and({{"CTkSegmentedButton", "fg_color"}}), kGraphic},
};

class ThemeContrastTest : public ::testing::Test {
 protected:
  void SetUp() override { theme = nlohmann::json::parse(read(kResources / "themes/teal.json")); }

  // The colour of `k` in `mode` (0 light, 1 dark).
  std::string color(const Key& k, int mode) {
    const auto& v = theme.at(k.kind).at(k.key);
    return v.is_string() ? v.get<std::string>() : v.at(static_cast<std::size_t>(mode)).get<std::string>();
  }

  // Checks every colour of `fore` against every one of `back`.
  void expect_pairs(const std::string& what, const std::vector<std::string>& fore, const std::vector<std::string>& back,
                    double least, const char* mode_name) {
    for (const auto& f : fore) {
      for (const auto& b : back) {
        double r = 0;
        try {
          r = contrast(f, b);
        } catch (const std::invalid_argument& e) {
          ADD_FAILURE() << what << " (" << mode_name << "): " << e.what();
          continue;
        }
        EXPECT_GE(r, least) << what << " (" << mode_name << "): " << f << " on " << b << " is " << r << ":1";
      }
    }
  }

  std::vector<std::string> colors(const std::vector<Key>& keys, int mode) {
    std::vector<std::string> out;
    for (const auto& k : keys) {
      try {
        out.push_back(color(k, mode));
      } catch (const nlohmann::json::exception&) {
        ADD_FAILURE() << "the theme has no " << k.kind << " " << k.key;
      }
    }
    return out;
  }

  nlohmann::json theme;
};

const char* kModes[] = {"light", "dark"};

TEST_F(ThemeContrastTest, TextsAndTheFocusRingStandOutInBothModes) {
  for (int mode = 0; mode < 2; ++mode) {
    for (const auto& p : kPairs) {
      expect_pairs(p.what, colors(p.fore, mode), colors(p.back, mode), p.least, kModes[mode]);
    }
  }
}

// The colours an SVG source draws with (strokes and fills, "none" aside).
std::set<std::string> svg_colors(const fs::path& svg) {
  static const std::regex paint(R"re((?:stroke|fill)="(#[0-9A-Fa-f]{3,8}|[a-zA-Z]+)")re");
  std::set<std::string> out;
  std::string text = read(svg);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), paint); it != std::sregex_iterator(); ++it) {
    std::string c = (*it)[1];
    if (c != "none") out.insert(c);
  }
  return out;
}

std::vector<fs::path> svgs_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".svg") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ThemeContrastTest, IconsStandOutOnWhatTheyAreDrawnOn) {
  // The icons of buttons are one picture for both modes, drawn on the
  // buttons' colours; the badges have a picture per mode, on the surfaces.
  auto buttons = std::vector<Key>{{"CTkButton", "fg_color"}, {"CTkButton", "hover_color"}};
  std::size_t seen = 0;
  for (int mode = 0; mode < 2; ++mode) {
    for (const auto& svg : svgs_in(kResources / "icons")) {
      auto c = svg_colors(svg);
      ASSERT_FALSE(c.empty()) << svg;
      expect_pairs("icon " + svg.filename().string(), std::vector<std::string>(c.begin(), c.end()),
                   colors(buttons, mode), kGraphic, kModes[mode]);
      ++seen;
    }
    for (const auto& svg : svgs_in(kResources / "icons" / kModes[mode])) {
      auto c = svg_colors(svg);
      ASSERT_FALSE(c.empty()) << svg;
      expect_pairs("badge " + svg.filename().string(), std::vector<std::string>(c.begin(), c.end()),
                   colors(kSurfaces, mode), kGraphic, kModes[mode]);
      ++seen;
    }
  }
  // The folders were found: two modes of six button icons and two badges.
  EXPECT_EQ(seen, 16u);
}

}  // namespace
