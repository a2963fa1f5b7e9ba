/*
 * Derives one UI scale factor from environment variables and hands it to an installed hook.
 * GDK_SCALE is tried before QT_SCALE_FACTOR, then the largest entry of QT_SCREEN_SCALE_FACTORS; a
 * value that is not a positive decimal falls through to the next source. The hook must be set
 * before setup_hidpi_scaling runs, and it is called only when a factor was found.
 */
#include "quervel/ui/scaling.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/ascii.h"

namespace quervel {
namespace {

ScaleHook g_hook = nullptr;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Python allows one underscore between two digits; remove them, or fail.
std::optional<std::string> drop_digit_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // The bounds tests come first so that neither neighbour is read outside the text. "1_0"
      // becomes "10"; "_1", "1_" and "1__0" fail.
      if (i == 0 || i + 1 >= s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) {
        return std::nullopt;
      }
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::optional<double> parse_positive_float(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view s = text::trim(*value);
  auto text = drop_digit_underscores(s);
  if (!text || text->empty()) return std::nullopt;
  std::string_view t = *text;
  bool negative = false;
  // from_chars takes no leading '+', so the sign is removed here and applied after parsing.
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // from_chars would also take "inf"/"nan" and hex forms; only plain decimals count here.
  for (char c : t) {
    if (!is_digit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      return std::nullopt;
    }
  }
  // Refuses a second sign: from_chars would read the rest of "--2" as -2, and the negation below
  // would make it 2.
  if (t.empty() || (!is_digit(t.front()) && t.front() != '.')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // "1.5.2" stops at the second point and fails the end test; "1e999" fails as out of range.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (negative) v = -v;
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

std::optional<double> parse_qt_screen_scale_factors(std::optional<std::string_view> raw_value) {
  if (!raw_value || raw_value->empty()) return std::nullopt;
  std::string raw(*raw_value);
  for (char& c : raw) {
    if (c == ',') c = ';';
  }
  std::optional<double> best;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find(';', start);
    if (end == std::string::npos) end = raw.size();
    std::string_view piece = text::trim(std::string_view(raw).substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    // A screen name before '=' is dropped: "A=1.5;B=2" yields 1.5 and 2, so the result is 2.
    if (auto eq = piece.find('='); eq != std::string_view::npos) piece = text::trim(piece.substr(eq + 1));
    if (auto v = parse_positive_float(piece); v && (!best || *v > *best)) best = v;
  }
  return best;
}

std::optional<double> environment_ui_scale() {
  for (const char* var : {"GDK_SCALE", "QT_SCALE_FACTOR"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      if (auto f = parse_positive_float(std::string_view(v))) return f;
    }
  }
  const char* screens = std::getenv("QT_SCREEN_SCALE_FACTORS");
  // A string_view must not be built from a null pointer, so an unset variable is passed as none.
  return parse_qt_screen_scale_factors(screens ? std::optional<std::string_view>(screens) : std::nullopt);
}

double get_ui_scale() { return environment_ui_scale().value_or(1.0); }

void setup_hidpi_scaling() {
  if (!g_hook) return;
  if (auto factor = environment_ui_scale()) g_hook(*factor);
}

// Setting a hook does not call it; null turns setup_hidpi_scaling into a no-op.
void set_scale_hook(ScaleHook hook) { g_hook = hook; }

}  // namespace quervel
