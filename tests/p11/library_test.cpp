// What the binding refuses to load before it reaches dlopen: anything but a
// regular file of a sane size (dlopen of a named pipe waits for a writer).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "p11/p11.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

TEST(LibraryLoad, RefusesWhatIsNotAModuleFileBeforeLoadingIt) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe.so").c_str(), 0644), 0);
  fs::create_directory(dir / "folder.so");
  // Sparse: the size is checked, nothing is read.
  std::ofstream(dir / "huge.so").close();
  fs::resize_file(dir / "huge.so", std::uintmax_t{257} << 20);
  write_file(dir / "garbage.so", "not a shared object");
  struct Case {
    fs::path path;
    std::string says;
  } cases[] = {
      {dir / "pipe.so", "it is a named pipe, not a regular file."},
      {dir / "folder.so", "it is a folder, not a regular file."},
      {"/dev/zero", "it is a device, not a regular file."},
      {dir / "huge.so", "it is larger than 256 MiB, too large for a PKCS#11 module."},
      // What passes the check is dlopen's to judge, in its words.
      {dir / "garbage.so", "garbage.so"},
      {dir / "missing.so", "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto load = std::async(std::launch::async, [&] { return p11::Library::load(c.path.string()); });
    if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let a dlopen stuck on the pipe go before failing.
      int fd = open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
      load.wait();
      FAIL() << "the load blocked";
    }
    try {
      load.get();
      ADD_FAILURE() << "loaded";
    } catch (const p11::Error& e) {
      EXPECT_EQ(e.kind(), "PKCS11Error") << "a PKCS#11 error moves the middleware search on";
      EXPECT_NE(e.message().find("Cannot load PKCS#11 module " + c.path.string()), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
    }
  }
}

}  // namespace
