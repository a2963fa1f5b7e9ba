#include "log/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace qlog {
namespace {

std::atomic<bool> g_debug{false};

// Never destroyed: records may come from destructors and threads that run
// while the process exits.
std::mutex& log_mutex() {  // guards levels() and keeps lines whole
  static auto* m = new std::mutex;
  return *m;
}

std::map<std::string, Level, std::less<>>& levels() {
  static auto* m = new std::map<std::string, Level, std::less<>>;
  return *m;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
  }
  return "UNKNOWN";
}

}  // namespace

void configure_debug() { g_debug = true; }

void set_logger_level(std::string_view logger, Level level) {
  std::lock_guard lock(log_mutex());
  levels()[std::string(logger)] = level;
}

bool enabled(std::string_view logger, Level level) {
  Level threshold = g_debug ? Level::DEBUG : Level::WARNING;
  // Loggers' own levels only raise the threshold: without debug logging a
  // debug record is settled here, without the lock.
  if (level < threshold) return false;
  std::lock_guard lock(log_mutex());
  // A logger's own level holds for its children too ("a.b" under "a").
  for (const auto& [name, lv] : levels()) {
    if (logger == name || (logger.size() > name.size() && logger.starts_with(name) &&
                           logger[name.size()] == '.')) {
      if (lv > threshold) threshold = lv;
    }
  }
  return level >= threshold;
}

std::string format_record(std::string_view logger, Level level, std::string_view message) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  char millis[8];
  std::snprintf(millis, sizeof millis, ",%03d", ms);
  std::string line = stamp;
  line += millis;
  line += ' ';
  line += logger;
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += message;
  return line;
}

void write(std::string_view logger, Level level, std::string_view message) {
  if (!enabled(logger, level)) return;
  std::string line = g_debug ? format_record(logger, level, message) : std::string(message);
  line += '\n';
  std::lock_guard lock(log_mutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qlog
