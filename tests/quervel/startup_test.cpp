// The start-up sequence as a user meets it: the real executable.
#include <gtest/gtest.h>

#include <filesystem>

#include "ctk/ctk.h"
#include "quervel/startup.h"
#include "support/env.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using testing_support::built_executable;
using testing_support::run_process;
using testing_support::TempDir;

namespace fs = std::filesystem;

// A copy of the installation whose catalogue can be damaged without
// touching the build tree.
class InstalledCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::copy_file(built_executable("quervel"), dir_ / "bin" / "quervel");
    fs::copy(fs::path(QUERVEL_BINARY_DIR) / "quervel", dir_ / "quervel", fs::copy_options::recursive);
  }
  std::string exe() const { return (dir_ / "bin" / "quervel").string(); }
  TempDir dir_;
};

TEST_F(InstalledCopy, ADamagedCatalogueEndsTheStartWithStatus1) {
  testing_support::write_file(dir_ / "quervel" / "locales" / "it" / "LC_MESSAGES" / "quervel.mo", "garbage");
  testing_support::ProcessOptions italian;
  italian.env = {{"QUERVEL_LANG", "it"}};
  auto r = run_process({exe(), "--help"}, italian);
  EXPECT_EQ(r.exit_status, 0) << "help ends before the catalogue is read";
  auto broken = run_process({exe()}, italian);
  EXPECT_EQ(broken.exit_status, 1);
  EXPECT_NE(broken.err.find("catalogue"), std::string::npos) << broken.err;
}

TEST(StartupStreams, MissingStandardStreamsAreOpenedOnTheNullDevice) {
  // Writing the usage error must not fail or land in a file opened later.
  testing_support::ProcessOptions closed;
  closed.close_std_streams = true;
  auto r = run_process({built_executable("quervel"), "-s"}, closed);
  EXPECT_EQ(r.exit_status, 2);
}

TEST(StartupDebug, TurnsOnForTheFlagOrANonEmptyVariable) {
  using testing_support::ScopedEnv;
  {
    ScopedEnv e("QUERVEL_DEBUG", "");
    EXPECT_FALSE(quervel::setup_debug_logging(false));
  }
  {
    ScopedEnv e("QUERVEL_DEBUG", std::nullopt);
    EXPECT_FALSE(quervel::setup_debug_logging(false));
    EXPECT_TRUE(quervel::setup_debug_logging(true));
  }
  ScopedEnv e("QUERVEL_DEBUG", "1");
  EXPECT_TRUE(quervel::setup_debug_logging(false));
}

TEST(StartupAppearance, AnEmptyOrUnknownThemeFollowsTheDesktop) {
  struct Case {
    const char* theme;
    std::string mode;
  } cases[] = {{nullptr, "system"}, {"", "system"},  {"sepia", "system"}, {"Dark", "Dark"},
               {"LIGHT", "LIGHT"},  {"system", "system"}, {" dark", "system"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme ? c.theme : "(unset)");
    EXPECT_EQ(quervel::appearance_mode_setting(c.theme), c.mode);
  }
  // A dark desktop: an empty setting gives the dark appearance, not light.
  testing_support::ScopedEnv gtk("GTK_THEME", "Adwaita:dark");
  ctk::set_appearance_mode("light");
  ctk::set_appearance_mode(quervel::appearance_mode_setting(""));
  EXPECT_EQ(ctk::get_appearance_mode(), "Dark");
  ctk::set_appearance_mode("light");
}

}  // namespace
