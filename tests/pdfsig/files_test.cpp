// The output file that replaces its target only on commit (unnamed until
// then where the file system allows), never a folder, pipe or device, and
// the input file read in pieces, refused when it is not a regular file and
// watched for changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <future>

#include "pdfsig/pdfsig.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

der::View view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Whether the file system of `dir` takes unnamed files (tmpfs and ext4 do,
// older overlay file systems do not).
bool takes_unnamed_files(const fs::path& dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

const pdfsig::TempFile kKinds[] = {pdfsig::TempFile::UNNAMED, pdfsig::TempFile::NAMED};

TEST(OutputFile, ReplacesTheTargetOnlyOnCommit) {
  for (pdfsig::TempFile kind : kKinds) {
    SCOPED_TRACE(kind == pdfsig::TempFile::UNNAMED ? "unnamed" : "named");
    TempDir dir;
    const bool unnamed = kind == pdfsig::TempFile::UNNAMED && takes_unnamed_files(dir.path());
    fs::path target = dir / "out.pdf";
    write_file(target, "old");
    chmod(target.c_str(), 0600);
    mode_t old_mask = umask(022);
    {
      pdfsig::OutputFile out(target, kind);
      EXPECT_EQ(out.unnamed(), unnamed);
      out.write(view("hello world"));
      out.write_at(6, view("WORLD"));
      EXPECT_EQ(out.size(), 11u);
      EXPECT_EQ(read_file(target), "old");
      EXPECT_EQ(entries(dir.path()), unnamed ? 1u : 2u) << "an unnamed file shows nowhere before commit";
      out.commit();
    }
    EXPECT_EQ(read_file(target), "hello WORLD");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the replaced file's mode";
    EXPECT_EQ(entries(dir.path()), 1u);

    // A new target, and one abandoned before commit.
    {
      pdfsig::OutputFile out(dir / "new.pdf", kind);
      out.write(view("new"));
      out.commit();
    }
    umask(old_mask);
    EXPECT_EQ(read_file(dir / "new.pdf"), "new");
    ASSERT_EQ(stat((dir / "new.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the mode a new file gets, not the temporary file's usual 0600";
    {
      pdfsig::OutputFile out(target, kind);
      out.write(view("abandoned"));
    }
    EXPECT_EQ(read_file(target), "hello WORLD");
    EXPECT_EQ(entries(dir.path()), 2u);
  }
}

// A file replaced keeps its permission bits and, where the process may
// give it away (as root), its owner; through a symbolic link, those of the
// file the link names, which itself stays as it was. The set-user,
// set-group and sticky bits are not carried over to the new content.
TEST(OutputFile, TheReplacementKeepsTheModeAndOwner) {
  const bool root = geteuid() == 0;
  for (pdfsig::TempFile kind : kKinds) {
    SCOPED_TRACE(kind == pdfsig::TempFile::UNNAMED ? "unnamed" : "named");
    TempDir dir;
    struct Row {
      mode_t mode;
      mode_t kept;
      uid_t owner;  // as root only
    } rows[] = {{0600, 0600, 4321}, {0640, 0640, 0},     {0755, 0755, 4322}, {0444, 0444, 0},
                {06755, 0755, 0},   {06755, 0755, 4323}, {02750, 0750, 0},   {01644, 0644, 0}};
    for (const Row& row : rows) {
      SCOPED_TRACE(row.mode);
      fs::path target = dir / "out.pdf";
      write_file(target, "old");
      // The owner first: a change of owner clears the set-user and set-group bits.
      if (root) {
        ASSERT_EQ(chown(target.c_str(), row.owner, row.owner), 0);
      }
      ASSERT_EQ(chmod(target.c_str(), row.mode), 0);
      struct stat before {};
      ASSERT_EQ(stat(target.c_str(), &before), 0);
      ASSERT_EQ(before.st_mode & 07777, row.mode);
      {
        pdfsig::OutputFile out(target, kind);
        out.write(view("new"));
        out.commit();
      }
      struct stat st {};
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(read_file(target), "new");
      EXPECT_EQ(st.st_mode & 07777, row.kept);
      if (root) {
        EXPECT_EQ(st.st_uid, row.owner);
        EXPECT_EQ(st.st_gid, row.owner);
      }
      fs::remove(target);
    }
    write_file(dir / "real", "real");
    ASSERT_EQ(chmod((dir / "real").c_str(), 0600), 0);
    fs::create_symlink(dir / "real", dir / "link");
    {
      pdfsig::OutputFile out(dir / "link", kind);
      out.write(view("new"));
      out.commit();
    }
    struct stat st {};
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(dir / "real"), "real");
  }
}

TEST(OutputFile, FoldersThatCannotTakeTheFile) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directories(dir / "ro");
  chmod((dir / "ro").c_str(), 0555);
  // Root writes into a read-only folder; sysfs refuses it anyway.
  fs::path read_only = geteuid() == 0 ? fs::path("/sys") : dir / "ro";
  for (pdfsig::TempFile kind : kKinds) {
    for (const fs::path& target : {dir / "missing" / "out.pdf", dir / "file" / "out.pdf", read_only / "out.pdf"}) {
      SCOPED_TRACE(target.string());
      try {
        pdfsig::OutputFile out(target, kind);
        FAIL() << "created";
      } catch (const std::system_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Cannot create a file in " + target.parent_path().string()))
            << e.what();
      }
    }
  }
  EXPECT_EQ(entries(dir.path()), 2u);
}

// Something other than a regular file at the target's path is never
// replaced (as root, signing to /dev/null once replaced the machine's
// /dev/null); a symbolic link is, and what it points to stays as it was.
TEST(OutputFile, RefusesTargetsThatAreNotFiles) {
  for (pdfsig::TempFile kind : kKinds) {
    TempDir dir;
    fs::create_directories(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
    // A null device of our own, so that a failure replaces nothing outside the test.
    const bool device = geteuid() == 0 && mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    write_file(dir / "real", "real");
    fs::create_symlink(dir / "real", dir / "link");
    fs::create_symlink(dir / "pipe", dir / "link-to-pipe");
    struct Row {
      std::string name;
      std::string error;  // "" when the file is written
    };
    std::vector<Row> rows = {
        {"folder", "it is a folder, not a regular file."},
        {"pipe", "it is a named pipe, not a regular file."},
        {"link", ""},
        {"link-to-pipe", ""},
    };
    if (device) rows.push_back({"null", "it is a device, not a regular file."});
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      fs::path target = dir / r.name;
      try {
        pdfsig::OutputFile out(target, kind);
        out.write(view("signed"));
        out.commit();
        EXPECT_EQ(r.error, "") << "written";
      } catch (const pdfsig::NotAFileError& e) {
        EXPECT_EQ(e.what(), "Cannot write " + target.string() + ": " + r.error);
      }
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
    if (device) {
      EXPECT_TRUE(fs::is_character_file(dir / "null"));
    }
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "link"), "signed");
    EXPECT_EQ(read_file(dir / "real"), "real");
    EXPECT_EQ(read_file(dir / "link-to-pipe"), "signed");
    EXPECT_EQ(entries(dir.path()), device ? 6u : 5u) << "no temporary file left";
  }
}

// A disk that fills up (here: a file size limit) is reported with the name
// of the output, not of the hidden temporary file.
TEST(OutputFile, WriteErrorsNameTheTarget) {
  for (pdfsig::TempFile kind : kKinds) {
    TempDir dir;
    fs::path target = dir / "out.pdf";
    struct sigaction ignore {}, old_action {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action);
    rlimit old_limit {};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    limit.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    try {
      pdfsig::OutputFile out(target, kind);
      out.write(view(std::string(8192, 'x')));
      out.commit();
    } catch (const std::system_error& e) {
      error = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);
    EXPECT_EQ(error, "Cannot write " + target.string() + ": " + std::strerror(EFBIG));
    EXPECT_EQ(entries(dir.path()), 0u);
  }
}

TEST(InputFile, ReadsAtOffsets) {
  TempDir dir;
  write_file(dir / "in", "0123456789");
  pdfsig::InputFile in(dir / "in");
  EXPECT_EQ(in.size(), 10u);
  std::uint8_t buf[8];
  EXPECT_EQ(in.read_at(6, buf), 4u);
  EXPECT_EQ(std::string(buf, buf + 4), "6789");
  EXPECT_EQ(in.read_at(10, buf), 0u);
  // Small reads and large ones, in turn, across the 64 KiB blocks that
  // small ones are served from and up to the end of a file that ends
  // inside one: each the file's own bytes.
  std::string bytes(200'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  write_file(dir / "long", bytes);
  pdfsig::InputFile long_in(dir / "long");
  const std::pair<std::uint64_t, std::size_t> reads[] = {
      {0, 16},     {65530, 12},  {10, 4096},     {65536, 1},      {131071, 2},     {65000, 70000},
      {196600, 8}, {199990, 64}, {199999, 1},    {200000, 16},    {131072, 16384}, {131071, 16384},
      {3, 2},      {65535, 1},   {65535, 16384}, {150000, 50000}, {0, 200000},     {65540, 3},
  };
  for (const auto& [offset, length] : reads) {
    std::string got(length, '\0');
    std::size_t n = long_in.read_cached(offset, {reinterpret_cast<std::uint8_t*>(got.data()), length});
    got.resize(n);
    EXPECT_EQ(got, bytes.substr(std::min<std::size_t>(offset, bytes.size()), length))
        << length << " bytes at " << offset;
  }
  try {
    pdfsig::InputFile missing(dir / "missing");
    ADD_FAILURE() << "opened";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.what(), "Cannot open " + (dir / "missing").string() + ": " + std::strerror(ENOENT));
  }
}

// A named pipe without a writer would block opening for ever; a device
// would be read without end or refused with "Invalid argument".
TEST(InputFile, RefusesWhatIsNotAFileWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "pipe", dir / "link");
  const std::pair<fs::path, std::string> rows[] = {
      {dir / "pipe", "a named pipe"},
      {dir / "link", "a named pipe"},
      {dir / "folder", "a folder"},
      {"/dev/zero", "a device"},
      {"/dev/null", "a device"},
  };
  for (const auto& [path, kind] : rows) {
    SCOPED_TRACE(path.string());
    auto opening = std::async(std::launch::async, [path = path]() -> std::string {
      try {
        pdfsig::InputFile in(path);
        return "opened";
      } catch (const pdfsig::NotAFileError& e) {
        return e.what();
      } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
      }
    });
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "opening blocked";
      // A writer lets the blocked open return.
      int fd = open((dir / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
      opening.wait();
      close(fd);
      continue;
    }
    EXPECT_EQ(opening.get(), "Cannot read " + path.string() + ": it is " + kind + ", not a regular file.");
  }
}

// Rewritten in place, appended to, truncated or replaced under its name
// since it was opened: the file is not what was read.
TEST(InputFile, NoticesChanges) {
  struct Row {
    std::string label;
    std::function<void(const fs::path&)> change;
    bool changed;
  };
  auto rewrite = [](const fs::path& f, const char* mode, const std::string& data) {
    FILE* fp = std::fopen(f.c_str(), mode);
    ASSERT_NE(fp, nullptr);
    std::fwrite(data.data(), 1, data.size(), fp);
    std::fclose(fp);
  };
  const Row rows[] = {
      {"read only", [](const fs::path& f) { (void)read_file(f); }, false},
      {"one byte rewritten in place", [&](const fs::path& f) { rewrite(f, "r+", "X"); }, true},
      {"appended to", [&](const fs::path& f) { rewrite(f, "a", "more"); }, true},
      {"truncated", [](const fs::path& f) { fs::resize_file(f, 3); }, true},
      {"the same bytes written again", [&](const fs::path& f) { rewrite(f, "r+", "0123"); }, true},
      {"replaced by a copy under its name",
       [](const fs::path& f) {
         fs::copy_file(f, f.string() + ".new");
         fs::rename(f.string() + ".new", f);
       },
       true},
      {"removed", [](const fs::path& f) { fs::remove(f); }, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    TempDir dir;
    write_file(dir / "in", "0123456789");
    pdfsig::InputFile in(dir / "in");
    EXPECT_TRUE(in.unchanged());
    r.change(dir / "in");
    EXPECT_EQ(in.unchanged(), !r.changed);
  }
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
