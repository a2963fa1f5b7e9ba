// Process-wide log records of the libraries under the program.
// Off by default: only warnings and errors, as bare messages, reach stderr.
// With debug logging on, every record is one line on stderr:
// "YYYY-MM-DD HH:MM:SS,mmm <logger> <LEVEL> <message>".
#pragma once

#include <string>
#include <string_view>

namespace qlog {

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

// Turns on debug records for every logger, with the line format above.
void configure_debug();
// Raises the threshold of one logger (e.g. the image loader's to WARNING).
void set_logger_level(std::string_view logger, Level level);
// Whether a record would be written. Callers build their messages first, so
// where building one costs (inside a loop, a hex dump) ask this before;
// without debug logging a debug record's answer takes no lock.
bool enabled(std::string_view logger, Level level);
void write(std::string_view logger, Level level, std::string_view message);

// Formats one record the way debug logging writes it (exposed for tests).
std::string format_record(std::string_view logger, Level level, std::string_view message);

inline void debug(std::string_view logger, std::string_view m) { write(logger, Level::DEBUG, m); }
inline void info(std::string_view logger, std::string_view m) { write(logger, Level::INFO, m); }
inline void warning(std::string_view logger, std::string_view m) { write(logger, Level::WARNING, m); }
inline void error(std::string_view logger, std::string_view m) { write(logger, Level::ERROR, m); }

}  // namespace qlog
