/*
 * Holds independent steps for process start-up, together with the texts printed when something
 * fails early or goes unhandled. The steps change process-wide state: the dump flag, the standard
 * descriptors, the message locale, logging and the time-zone search path. The two
 * describe_uncaught overloads form a chain: the pointer version unwraps the exception and passes
 * it to the other, and report_uncaught prints the outcome.
 */
#include "quervel/startup.h"

#include <fcntl.h>
#include <libintl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <typeinfo>

#include "log/log.h"
#include "p11/p11.h"
#include "quervel/secret.h"
#include "quervel/token.h"
#include "quervel/utils/resource_loader.h"
#include "text/ascii.h"
#include "text/type_name.h"

namespace quervel {

void disable_core_dumps() {
  // Not dumpable rather than a zero core size limit, which would pass on to
  // the programs we start.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void take_environment_pin() {
  const char* pin = std::getenv("PIN");
  // An unset variable and an empty one both become an empty secret, which the token layer takes as
  // no PIN.
  Token::set_environment_pin(Secret(pin ? pin : ""));
}

void setup_system_messages() {
  std::setlocale(LC_MESSAGES, "");
#ifdef __GLIBC__
  // The C library's catalogue, converted to the encoding of every text the
  // program shows rather than to the locale's (which may be Latin-1).
  ::bind_textdomain_codeset("libc", "UTF-8");
#endif
}

void open_missing_std_streams() {
  // Going upwards matters: with 1 and 2 closed, the first open() yields 1 and the next yields 2,
  // because the lower descriptors are already in use.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is `fd` here.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != -1 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

bool setup_debug_logging(bool debug) {
  const char* env = std::getenv("QUERVEL_DEBUG");
  // Any non-empty value counts, so QUERVEL_DEBUG=0 turns logging on too.
  if (!debug && !(env && *env)) return false;
  qlog::configure_debug();
  qlog::set_logger_level("image", qlog::Level::WARNING);
  return true;
}

std::optional<std::string> requested_language() {
  const char* v = std::getenv("QUERVEL_LANG");
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string describe_uncaught(const std::exception& e) {
  std::string kind = text::short_type_name(typeid(e));
  std::string message = e.what();
  if (auto* p = dynamic_cast<const p11::Error*>(&e)) {
    kind = p->kind();
    // A PKCS#11 error's own message comes first, then the name of its return value; with neither,
    // the report ends after the kind.
    message = !p->message().empty() ? p->message() : p->rv() ? p11::rv_name(*p->rv()) : std::string();
  }
  std::string report = "Quervel: " + kind;
  if (!message.empty()) report += ": " + message;
  return report;
}

std::string describe_uncaught(const std::exception_ptr& e) {
  try {
    // Rethrowing a null pointer is undefined, so null skips this and ends as "unknown error", as
    // does a thrown object that is not a std::exception.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& error) {
    return describe_uncaught(error);
  } catch (...) {
  }
  return "Quervel: unknown error";
}

void report_uncaught(const std::exception_ptr& e) {
  std::string line = describe_uncaught(e) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string no_display_message(const std::string& display) {
  if (display.empty()) return "Quervel: error: cannot open display (DISPLAY is not set)";
  return "Quervel: error: cannot open display \"" + display + "\"";
}

std::vector<std::string>& tzdata_search_path() {
  static std::vector<std::string> path;
  return path;
}

void setup_tzdata() {
  std::string zip = get_resource_path("tzdata.zip");
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined counts as absent instead of
  // throwing.
  if (!std::filesystem::is_regular_file(zip, ec)) return;
  auto& path = tzdata_search_path();
  if (std::find(path.begin(), path.end(), zip) != path.end()) return;
  path.insert(path.begin(), zip);
}

std::string appearance_mode_setting(const char* theme) {
  if (!theme) return "system";
  std::string lowered = text::ascii_lower(theme);
  // The comparison ignores case but the original spelling is returned: "Dark" stays "Dark", while
  // "blue" becomes "system".
  if (lowered == "light" || lowered == "dark" || lowered == "system") return theme;
  return "system";
}

}  // namespace quervel
