// Tests that need a real rig (display, PC/SC daemon, ...) skip without it
// on a developer's machine and fail in CI, where every rig must run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testing_support {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

}  // namespace testing_support

#define QUERVEL_REQUIRE_RIG(available, what)                                      \
  do {                                                                             \
    if (!(available)) {                                                            \
      if (::testing_support::in_ci()) FAIL() << "test rig unavailable: " << (what); \
      GTEST_SKIP() << "test rig unavailable: " << (what);                          \
    }                                                                              \
  } while (0)
