/*
 * Checks the text layout of a log record, and how a level set on one logger name reaches its
 * dotted children.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(LogRecord, HasTimeLoggerLevelAndMessage) {
  std::string line = qlog::format_record("pathval.ocsp", qlog::Level::DEBUG, "fetching http://x");
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} pathval\.ocsp DEBUG fetching http://x)")))
      << line;
}

TEST(LogLevels, ImageRecordsStayAtWarningsUnderDebug) {
  // Must run before configure_debug(), which changes the levels for the rest of the process.
  EXPECT_FALSE(qlog::enabled("pdfsig", qlog::Level::DEBUG));
  EXPECT_TRUE(qlog::enabled("pdfsig", qlog::Level::WARNING));
  qlog::configure_debug();
  qlog::set_logger_level("image", qlog::Level::WARNING);
  EXPECT_TRUE(qlog::enabled("pdfsig", qlog::Level::DEBUG));
  EXPECT_FALSE(qlog::enabled("image", qlog::Level::INFO));
  EXPECT_FALSE(qlog::enabled("image.png", qlog::Level::DEBUG));
  EXPECT_TRUE(qlog::enabled("image", qlog::Level::WARNING));
  // Shares the letters of "image" but has no dot after them, so it is no child and keeps DEBUG.
  EXPECT_TRUE(qlog::enabled("imagery", qlog::Level::DEBUG));
}

}  // namespace
