// The program's one translator and its set-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quervel {

// The text of the installed catalogue, or `text` itself.
std::string _(std::string_view text);

// Translates `text` and replaces each "{name}" placeholder literally (the
// translation is never used as a format string). A translation that lost one
// of the placeholders falls back to the English text.
std::string _f(std::string_view text,
               std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// Installs the catalogue of domain "quervel" for `lang`, or for the system
// language cut to two letters when `lang` is none ("en" when the system has
// none). A missing catalogue is silent; a damaged one throws.
void setup_locale(std::optional<std::string> lang = std::nullopt);

// The folders the gettext search tries for `lang`, fullest form first and the
// bare language code last; the language code is matched in lower case.
std::vector<std::string> expand_language(std::string_view lang);

// The language of the system locale (LC_ALL, LC_MESSAGES, LANG), or none for
// an unset, "C" or "POSIX" locale.
std::optional<std::string> system_language();

// Drops the installed catalogue (tests only).
void reset_translator_for_testing();

}  // namespace quervel
