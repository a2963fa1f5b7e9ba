// Sentences of the layers below the program, kept so that the program can
// show them in its user's language: a layer has no catalogue of its own, so
// an error it raises keeps its sentence as the English catalogue text with
// "{name}" placeholders and their values. Its what() and the debug records
// stay in English; the program puts the sentence through its catalogue when
// it shows it.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace text {

// Marks a catalogue text where a layer writes it (gettext's N_), so that
// the program's text extraction finds it; the text itself.
constexpr const char* N_(const char* catalogue_text) { return catalogue_text; }

// A catalogue look-up: the text in the user's language, or the text itself.
using Translate = std::string (*)(std::string_view english);
// The look-up that leaves every text as it is.
std::string untranslated(std::string_view english);

using Placeholders = std::span<const std::pair<std::string_view, std::string_view>>;

// `pattern` with each "{name}" replaced by its value, in one pass: a value is
// never scanned for placeholders. When `pattern` lost a placeholder that
// `fallback` has (a translation made wrong), `fallback` is filled instead.
std::string fill(std::string_view pattern, Placeholders values, std::string_view fallback = {});

class Sentence {
 public:
  struct Value {
    std::string name;
    std::string text;
    // A catalogue text itself ("a folder", "the device reported an error"),
    // translated with the sentence; otherwise shown as it is (a file name).
    bool phrase = false;
  };

  Sentence() = default;
  // `pattern` is a catalogue text marked with N_.
  explicit Sentence(const char* pattern, std::vector<Value> values = {})
      : pattern_(pattern), values_(std::move(values)) {}

  bool empty() const { return pattern_.empty(); }
  const std::string& pattern() const { return pattern_; }
  const std::vector<Value>& values() const { return values_; }

  // The sentence with `translate` applied to its pattern and phrases.
  std::string say(Translate translate) const;
  std::string english() const { return say(untranslated); }

 private:
  std::string pattern_;
  std::vector<Value> values_;
};

// An error that can say its text in the user's language.
class Worded {
 public:
  Worded() = default;
  Worded(const Worded&) = default;
  Worded& operator=(const Worded&) = default;
  virtual ~Worded() = default;
  // The error's text with `translate` applied to its catalogue texts.
  virtual std::string words(Translate translate) const = 0;
};

}  // namespace text
