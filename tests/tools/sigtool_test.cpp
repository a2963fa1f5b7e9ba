// sigtool without a token: file names after "--", and no core file while
// it waits for a PIN.
#include <gtest/gtest.h>

#include "der/der.h"
#include "support/core_dump.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A signedData envelope carrying `content` (no signer: extraction looks at none).
std::string envelope(const std::string& content) {
  der::Bytes encap = der::sequence(
      {der::oid("1.2.840.113549.1.7.1"),
       der::explicit_tag(0, der::octet_string({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}))});
  der::Bytes sd = der::sequence({der::integer(1), der::set_of({}), encap, der::set_of({})});
  der::Bytes ci = der::sequence({der::oid("1.2.840.113549.1.7.2"), der::explicit_tag(0, sd)});
  return std::string(ci.begin(), ci.end());
}

TEST(Sigtool, FileNamesAfterDoubleDash) {
  TempDir dir;
  write_file(dir / "--in.p7m", envelope("content"));
  ProcessOptions o;
  o.cwd = dir.path().string();
  ProcessResult r = run_process({built_executable("sigtool"), "extract", "--", "--in.p7m", "--out"}, o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "--out"), "content");

  r = run_process({built_executable("sigtool"), "validate", "--", "--missing.pdf"}, o);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find(':')), "Cannot open --missing.pdf") << r.err;

  // Without it such a name is an option.
  r = run_process({built_executable("sigtool"), "extract", "--in.p7m", "out"}, o);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("unknown option --in.p7m"), std::string::npos) << r.err;
  // Options go before it.
  r = run_process({built_executable("sigtool"), "sign-p7m", "--", "--lib", "x", "a", "b"}, o);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("expected IN and OUT"), std::string::npos) << r.err;
}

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
