// sigtool without a token: no core file while it waits for a PIN.
#include <gtest/gtest.h>

#include "support/core_dump.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A PIN is read into memory from standard input: from then on (and before)
// the process writes no core file, whatever the core size limit says.
TEST(Sigtool, WritesNoCoreFileWhileItWaitsForThePin) {
  {
    TempDir control;
    if (!machine_writes_core_files(control.path())) GTEST_SKIP() << "this machine writes no core files";
  }
  TempDir dir;
  CoreDump dump = quit_and_see_core(
      {built_executable("sigtool"), "sign-p7m", "--lib", "/nonexistent.so", "--token", "T", "--cert-id", "01", "in",
       "out"},
      dir.path(), [](pid_t pid) { return asleep_in(pid, "sigtool"); });
  EXPECT_EQ(dump, CoreDump::NOT_WRITTEN);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
