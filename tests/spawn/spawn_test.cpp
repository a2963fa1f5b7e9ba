// The environment child processes get: ours, less the PIN.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "spawn/spawn.h"
#include "support/env.h"

namespace {

// Copies the entries up to the null pointer that ends the array, so results can be compared as
// plain strings.
std::vector<std::string> of(spawn::ChildEnvironment& env) {
  std::vector<std::string> out;
  for (char* const* e = env.envp(); *e; ++e) out.emplace_back(*e);
  return out;
}

TEST(ChildEnvironment, EverythingButThePin) {
  // The name must match whole: both "PIN=" forms and the bare "PIN" go, while PINE, XPIN and
  // PIN_CODE stay, as does "A=PIN=1", where PIN is part of the value.
  std::vector<std::string> given = {"HOME=/home/u", "PIN=12345678", "PINE=kept", "XPIN=kept",  "PIN_CODE=kept",
                                    "PIN=",         "PIN",          "A=PIN=1",   "=odd",       "LANG=it_IT.UTF-8"};
  std::vector<char*> env;
  // These pointers lead into the strings of `given`, so the later change to given[0] would show
  // through unless the child's environment held its own copy.
  for (std::string& e : given) env.push_back(e.data());
  env.push_back(nullptr);
  spawn::ChildEnvironment child(env.data());
  EXPECT_EQ(of(child), (std::vector<std::string>{"HOME=/home/u", "PINE=kept", "XPIN=kept", "PIN_CODE=kept", "A=PIN=1",
                                                 "=odd", "LANG=it_IT.UTF-8"}));
  given[0][0] = 'X';
  EXPECT_EQ(of(child).front(), "HOME=/home/u") << "a copy, taken when made";

  char* none[] = {nullptr};
  spawn::ChildEnvironment empty(none);
  EXPECT_EQ(empty.envp()[0], nullptr);
}

TEST(ChildEnvironment, TakesTheProcesssEnvironment) {
  testing_support::ScopedEnv pin("PIN", "12345678");
  // Without an entry that must survive, an empty result would pass the PIN check below.
  testing_support::ScopedEnv probe("QUERVEL_PROBE", "kept");
  spawn::ChildEnvironment child;
  std::vector<std::string> entries = of(child);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "QUERVEL_PROBE=kept"), entries.end());
  for (const std::string& e : entries) EXPECT_FALSE(e.starts_with("PIN=")) << e;
}

}  // namespace
