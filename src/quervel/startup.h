// Pieces of the start-up sequence that do not need a window.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace quervel {

// No core file, for a crash or a signal, from this process: its memory
// holds PINs while it signs. Child processes are not affected. Called first
// thing, before any PIN can be read.
void disable_core_dumps();

// Hands the PIN environment variable (a user PIN for certificate detection,
// used when none is entered) to the token layer. Called once, before any
// other thread starts: the environment is never read from other threads.
void take_environment_pin();

// Opens each missing standard stream on the null device: input for
// reading, output and error for writing.
void open_missing_std_streams();

// Debug logging when `debug` is set or QUERVEL_DEBUG is non-empty: returns
// whether it was turned on. The image loader's records stay at warnings.
bool setup_debug_logging(bool debug);

// The C library's own texts (a file error's reason: "Read-only file
// system") in the language of the environment (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG), in UTF-8 whatever character set the locale names.
// Only the messages category is set: numbers keep reading and printing in
// the C locale. Called once, before any other thread starts.
void setup_system_messages();

// The language argument for setup_locale: QUERVEL_LANG when set (even empty).
std::optional<std::string> requested_language();

// The appearance mode for the value of QUERVEL_THEME (null when unset):
// "light", "dark" or "system" in any letter case as given, anything else
// (empty, unknown) "system", so the window follows the desktop.
std::string appearance_mode_setting(const char* theme);

// The report of an error nobody handled (one that reached the entry point,
// a Tk callback or a worker thread): "Quervel: <kind>: <text>", the kind
// being a PKCS#11 error's kind name or the short name of the error's type.
std::string describe_uncaught(const std::exception& e);
std::string describe_uncaught(const std::exception_ptr& e);
// Writes that report and a line feed to standard error.
void report_uncaught(const std::exception_ptr& e);

// The one line told when the window cannot open because the display named
// `display` ($DISPLAY; empty when unset) cannot be opened.
std::string no_display_message(const std::string& display);

// Where time-zone data is looked up first. The C library's own zone data
// serves on Linux, where no "tzdata.zip" is shipped, so this normally stays
// empty.
std::vector<std::string>& tzdata_search_path();
// Puts the resource "tzdata.zip" first in that path when it is an existing
// regular file not yet there; otherwise does nothing.
void setup_tzdata();

}  // namespace quervel
