// The command line and output of the helper programs that show GTK 3 and
// Qt dialogs in a process of their own (quervel-file-dialog-gtk3,
// quervel-file-dialog-qt), shared by the caller and the helpers:
//
//   HELPER --op open|open-multiple|save|dir --title T --initialdir D
//          [--filter DESCRIPTION PATTERNS]... [--parent XID]
//
// Each filter is two arguments, so no description can be mistaken for the
// toolkit's filter syntax. --parent makes the dialog transient for that X11
// window. Standard output: the chosen paths, each followed by one NUL byte.
// Exit status 0: chosen; 1: cancelled; anything else: an error, its text on
// standard error. Saving asks before an existing file is replaced.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "native_file_dialog/native_file_dialog.h"

namespace native_file_dialog::helper_protocol {

inline constexpr int kChosen = 0;
inline constexpr int kCancelled = 1;
inline constexpr int kFailed = 2;

enum class Op { open, open_multiple, save, dir };
std::string_view op_name(Op op);

struct Request {
  Op op = Op::open;
  std::string title;
  std::string initialdir;
  FilterSpec filters;
  std::optional<unsigned long> parent;
};

// The arguments after the program's name.
std::vector<std::string> to_args(const Request& request);
// Throws std::invalid_argument naming the bad argument.
Request parse_args(const std::vector<std::string>& args);

// The globs of a pattern: split at blanks, empty pieces dropped.
std::vector<std::string> split_globs(std::string_view pattern);
// Qt's name filters: "DESCRIPTION (PATTERNS)" per pair.
std::vector<std::string> qt_name_filters(const FilterSpec& filters);

std::string encode_paths(const std::vector<std::string>& paths);
// None for output that is not a non-empty run of non-empty, NUL-terminated paths.
std::optional<std::vector<std::string>> decode_paths(std::string_view output);

}  // namespace native_file_dialog::helper_protocol
