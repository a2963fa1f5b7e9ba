/*
 * Fills "{name}" placeholders in catalogue texts. Sentence::say translates the phrases among its
 * values first, then the pattern, and hands both to fill() with the English pattern as the
 * fallback.
 */
#include "text/sentence.h"

namespace text {
namespace {

bool holds_every_placeholder(std::string_view pattern, Placeholders values) {
  for (const auto& [name, value] : values) {
    if (pattern.find("{" + std::string(name) + "}") == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string untranslated(std::string_view english) { return std::string(english); }

std::string fill(std::string_view pattern, Placeholders values, std::string_view fallback) {
  if (!fallback.empty() && !holds_every_placeholder(pattern, values)) pattern = fallback;
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    bool replaced = false;
    if (pattern[i] == '{') {
      for (const auto& [name, value] : values) {
        std::string_view rest = pattern.substr(i + 1);
        // With the name "n", "{n}" matches when the byte after the name is '}', and i moves on by
        // 3. The size test keeps that index inside rest.
        if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == '}') {
          out += value;
          i += name.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    // A brace that starts no known placeholder is copied like ordinary text.
    if (!replaced) out += pattern[i++];
  }
  return out;
}

std::string Sentence::say(Translate translate) const {
  // Owns the texts that the placeholders below only view, so it must be complete before they are
  // made and outlive the call of fill().
  std::vector<std::string> texts;
  texts.reserve(values_.size());
  for (const Value& v : values_) texts.push_back(v.phrase ? translate(v.text) : v.text);
  std::vector<std::pair<std::string_view, std::string_view>> placeholders;
  placeholders.reserve(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) placeholders.emplace_back(values_[i].name, texts[i]);
  return fill(translate(pattern_), placeholders, pattern_);
}

}  // namespace text
