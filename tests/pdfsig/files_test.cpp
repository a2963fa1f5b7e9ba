// The output file that replaces its target only on commit, and the input
// file read in pieces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pdfsig/pdfsig.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

der::View view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(OutputFile, ReplacesTheTargetOnlyOnCommit) {
  TempDir dir;
  fs::path target = dir / "out.pdf";
  write_file(target, "old");
  chmod(target.c_str(), 0600);
  mode_t old_mask = umask(022);
  {
    pdfsig::OutputFile out(target);
    out.write(view("hello world"));
    out.write_at(6, view("WORLD"));
    EXPECT_EQ(out.size(), 11u);
    EXPECT_EQ(out.temp_path().parent_path(), dir.path());
    EXPECT_EQ(read_file(target), "old");
    out.commit();
  }
  umask(old_mask);
  EXPECT_EQ(read_file(target), "hello WORLD");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the mode a new file gets, not the temporary file's usual 0600";
  EXPECT_EQ(entries(dir.path()), 1u);

  {
    pdfsig::OutputFile out(target);
    out.write(view("abandoned"));
    EXPECT_TRUE(fs::exists(out.temp_path()));
  }
  EXPECT_EQ(read_file(target), "hello WORLD");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(OutputFile, FoldersThatCannotTakeTheFile) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directories(dir / "ro");
  chmod((dir / "ro").c_str(), 0555);
  // Root writes into a read-only folder; sysfs refuses it anyway.
  fs::path read_only = geteuid() == 0 ? fs::path("/sys") : dir / "ro";
  for (const fs::path& target : {dir / "missing" / "out.pdf", dir / "file" / "out.pdf", read_only / "out.pdf"}) {
    SCOPED_TRACE(target.string());
    try {
      pdfsig::OutputFile out(target);
      FAIL() << "created";
    } catch (const std::system_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Cannot create a file in " + target.parent_path().string()))
          << e.what();
    }
  }
  // A target that is a folder: the rename fails and the temporary file goes.
  fs::create_directories(dir / "folder");
  {
    pdfsig::OutputFile out(dir / "folder");
    out.write(view("x"));
    EXPECT_THROW(out.commit(), std::system_error);
  }
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(entries(dir.path()), 3u);
}

TEST(InputFile, ReadsAtOffsetsAndRefusesFolders) {
  TempDir dir;
  write_file(dir / "in", "0123456789");
  pdfsig::InputFile in(dir / "in");
  EXPECT_EQ(in.size(), 10u);
  std::uint8_t buf[8];
  EXPECT_EQ(in.read_at(6, buf), 4u);
  EXPECT_EQ(std::string(buf, buf + 4), "6789");
  EXPECT_EQ(in.read_at(10, buf), 0u);
  EXPECT_THROW(pdfsig::InputFile(dir.path()), std::system_error);
  EXPECT_THROW(pdfsig::InputFile(dir / "missing"), std::system_error);
}

TEST(Sha256, IncrementalEqualsWhole) {
  std::string data(100000, 'q');
  pdfsig::Sha256 h;
  h.update(view(data.substr(0, 12345)));
  h.update(view(data.substr(12345)));
  EXPECT_EQ(h.finish(), pdfsig::sha256(view(data)));
  pdfsig::Bytes empty = pdfsig::sha256({});
  EXPECT_EQ(empty[0], 0xe3);
  EXPECT_EQ(empty[31], 0x55);
}

}  // namespace
