/*
 * Translates dialog requests and answers to and from the text that passes between the program and
 * its helper processes. The caller turns a Request into arguments with to_args, and the helper
 * rebuilds it with parse_args; the chosen paths travel back through encode_paths and decode_paths.
 * Each pair has to change together, since one side reads what the other wrote. The remaining
 * functions adapt filter patterns to the toolkits.
 */
#include "native_file_dialog/helper_protocol.h"

#include <cerrno>
#include <cstdlib>

namespace native_file_dialog::helper_protocol {

namespace {

// Used for both writing and reading --op, so the two directions can't drift apart.
constexpr std::pair<Op, std::string_view> kOps[] = {
    {Op::open, "open"}, {Op::open_multiple, "open-multiple"}, {Op::save, "save"}, {Op::dir, "dir"}};

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view op_name(Op op) {
  for (const auto& [o, name] : kOps) {
    if (o == op) return name;
  }
  return {};
}

// Title and folder are passed even when empty, which keeps every option paired with its value. A
// filter "Images" with "*.png *.jpg" becomes three arguments: --filter, Images, *.png *.jpg.
std::vector<std::string> to_args(const Request& request) {
  std::vector<std::string> args{"--op", std::string(op_name(request.op)), "--title", request.title,
                                "--initialdir", request.initialdir};
  for (const auto& [description, pattern] : request.filters) {
    args.insert(args.end(), {"--filter", description, pattern});
  }
  if (request.parent) args.insert(args.end(), {"--parent", std::to_string(*request.parent)});
  return args;
}

// Only --op is required. A repeated option replaces the earlier value, except --filter, which adds
// another filter.
Request parse_args(const std::vector<std::string>& args) {
  Request request;
  bool have_op = false;
  std::string option;
  // Moves the loop's index onto the value, so that text is never read as an option: after --title,
  // the argument "--op" is simply the title.
  auto value = [&](std::size_t& i) -> const std::string& {
    if (i + 1 >= args.size()) throw std::invalid_argument("missing value after " + option);
    return args[++i];
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    option = a;
    if (a == "--op") {
      const std::string& name = value(i);
      have_op = false;
      for (const auto& [o, n] : kOps) {
        if (n == name) {
          request.op = o;
          have_op = true;
        }
      }
      if (!have_op) throw std::invalid_argument("unknown --op " + name);
    } else if (a == "--title") {
      request.title = value(i);
    } else if (a == "--initialdir") {
      request.initialdir = value(i);
    } else if (a == "--filter") {
      // Read in a statement of its own because the order in which function arguments are evaluated
      // is unspecified; two value(i) calls in one list could swap description and pattern.
      std::string description = value(i);
      request.filters.emplace_back(std::move(description), value(i));
    } else if (a == "--parent") {
      const std::string& text = value(i);
      // strtoul reports overflow through errno alone and never clears it, hence the reset. Base 0
      // accepts decimal, hexadecimal and octal, so "0x1a" is 26. A leading minus is refused
      // because strtoul would wrap the number instead of failing.
      errno = 0;
      char* end = nullptr;
      unsigned long xid = std::strtoul(text.c_str(), &end, 0);
      if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') {
        throw std::invalid_argument("bad --parent " + text);
      }
      request.parent = xid;
    } else {
      throw std::invalid_argument("unknown argument " + a);
    }
  }
  if (!have_op) throw std::invalid_argument("missing --op");
  return request;
}

std::vector<std::string> split_globs(std::string_view pattern) {
  std::vector<std::string> globs;
  std::size_t i = 0;
  while (i < pattern.size()) {
    while (i < pattern.size() && is_blank(pattern[i])) ++i;
    std::size_t start = i;
    while (i < pattern.size() && !is_blank(pattern[i])) ++i;
    // Trailing blanks leave i equal to start, and nothing is added: "*.png  *.jpg " gives two
    // globs.
    if (i > start) globs.emplace_back(pattern.substr(start, i - start));
  }
  return globs;
}

std::vector<std::string> qt_name_filters(const FilterSpec& filters) {
  std::vector<std::string> out;
  for (const auto& [description, pattern] : filters) out.push_back(description + " (" + pattern + ")");
  return out;
}

std::string encode_paths(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    out += p;
    out += '\0';
  }
  return out;
}

std::optional<std::vector<std::string>> decode_paths(std::string_view output) {
  // A missing final NUL means that the output was cut short. Past this check, each find below is
  // sure to hit a NUL.
  if (output.empty() || output.back() != '\0') return std::nullopt;
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    // Two NULs in a row would mean an empty path, so the whole answer is refused: "/a\0/b\0" gives
    // two paths, "/a\0\0" none.
    if (end == start) return std::nullopt;
    paths.emplace_back(output.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

}  // namespace native_file_dialog::helper_protocol
