// The start-up sequence as a user meets it: the real executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ctk/ctk.h"
#include "p11/p11.h"
#include "quervel/startup.h"
#include "quervel/token.h"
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
  // The copy keeps bin and quervel side by side, because the executable run from here has to find
  // this catalogue and not the one in the build tree. The recursive option matters: without it
  // only the files directly in the directory are copied, and the locale folders written to below
  // would be absent.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::copy_file(built_executable("quervel"), dir_ / "bin" / "quervel");
    fs::copy(fs::path(QUERVEL_BINARY_DIR) / "quervel", dir_ / "quervel", fs::copy_options::recursive);
  }
  std::string exe() const { return (dir_ / "bin" / "quervel").string(); }
  TempDir dir_;
};

TEST_F(InstalledCopy, ADamagedCatalogueEndsTheStartWithStatus1) {
  // Seven bytes are fewer than the header of a catalogue takes, so reading fails at the first
  // check. The language is set to Italian because only this catalogue is damaged.
  testing_support::write_file(dir_ / "quervel" / "locales" / "it" / "LC_MESSAGES" / "quervel.mo", "garbage");
  testing_support::ProcessOptions italian;
  italian.env = {{"QUERVEL_LANG", "it"}};
  auto r = run_process({exe(), "--help"}, italian);
  EXPECT_EQ(r.exit_status, 0) << "help ends before the catalogue is read";
  // Without --help the start goes on to read the catalogue. The failure must come out as status 1
  // and exactly one line, not as an abort.
  auto broken = run_process({exe()}, italian);
  EXPECT_EQ(broken.exit_status, 1);
  EXPECT_EQ(broken.err, "Quervel: FormatError: catalogue too short for its header\n");
}

TEST(StartupStreams, MissingStandardStreamsAreOpenedOnTheNullDevice) {
  // Writing the usage error must not fail or land in a file opened later.
  testing_support::ProcessOptions closed;
  // Status 2 shows that the process lived through writing its message with none of the standard
  // streams open.
  closed.close_std_streams = true;
  auto r = run_process({built_executable("quervel"), "-s"}, closed);
  EXPECT_EQ(r.exit_status, 2);
}

TEST(StartupDebug, TurnsOnForTheFlagOrANonEmptyVariable) {
  using testing_support::ScopedEnv;
  {
    // An empty variable counts as unset. The flag alone is enough to turn debugging on, as the
    // next block shows.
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

// An accepted theme keeps its spelling, so "LIGHT" stays "LIGHT". Nothing is trimmed: " dark" with
// its leading space is unknown and becomes "system".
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
  // Starting from light means that the "Dark" read below can only come from the desktop's theme.
  // The mode is global to the process, so the last line puts light back for later tests.
  ctk::set_appearance_mode("light");
  ctk::set_appearance_mode(quervel::appearance_mode_setting(""));
  EXPECT_EQ(ctk::get_appearance_mode(), "Dark");
  ctk::set_appearance_mode("light");
}

TEST(StartupErrors, AnErrorNobodyHandledIsOneLineWithItsKindAndText) {
  // It does not derive from std::exception, so there is neither a kind nor a text to report.
  struct NotAnException {};
  struct Case {
    std::exception_ptr error;
    std::string report;
  };
  // The kind is the class name without its namespace, or for a PKCS#11 error the name that belongs
  // to its code. An empty text drops the second colon too, and an error made from a code alone
  // uses the code's name as text. The filesystem row also depends on the wording of the standard
  // library's own what().
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("disk full")), "Quervel: runtime_error: disk full"},
      {std::make_exception_ptr(std::filesystem::filesystem_error("cannot open", "/x/teal.json",
                                                                 std::make_error_code(std::errc::permission_denied))),
       "Quervel: filesystem_error: filesystem error: cannot open: Permission denied [/x/teal.json]"},
      {std::make_exception_ptr(p11::Error(CKR_PIN_INCORRECT, "Incorrect PIN. 2 tries left.")),
       "Quervel: PinIncorrect: Incorrect PIN. 2 tries left."},
      {std::make_exception_ptr(p11::Error(CKR_TOKEN_NOT_PRESENT)), "Quervel: TokenNotPresent: CKR_TOKEN_NOT_PRESENT"},
      {std::make_exception_ptr(std::runtime_error("")), "Quervel: runtime_error"},
      {std::make_exception_ptr(NotAnException{}), "Quervel: unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(quervel::describe_uncaught(c.error), c.report);
}

// Detections on other threads never read the environment: the PIN they use
// is the one taken at start-up.
TEST(StartupPin, ThePinVariableIsTakenOnceAtStart) {
  using quervel::Token;
  using testing_support::ScopedEnv;
  // Gives the PIN a detection would use when its caller passes none, as a plain string that can be
  // compared.
  auto pin = [] {
    std::optional<quervel::Secret> p = Token::effective_pin(std::nullopt);
    return p ? std::optional<std::string>(p->view()) : std::nullopt;
  };
  {
    ScopedEnv e("PIN", "12345678");
    quervel::take_environment_pin();
  }
  EXPECT_EQ(pin(), "12345678");  // the variable is gone, the PIN stays
  {
    ScopedEnv e("PIN", "87654321");
    // A later change of the variable has no effect until take_environment_pin() runs again.
    EXPECT_EQ(pin(), "12345678");
    std::optional<quervel::Secret> given = Token::effective_pin("");
    ASSERT_TRUE(given);  // a given PIN wins, even empty
    EXPECT_TRUE(given->empty());
  }
  // Taking an unset or an empty variable clears the PIN stored before, so this loop also leaves
  // none behind for later tests in the process.
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv e("PIN", unset);
    quervel::take_environment_pin();
    EXPECT_EQ(pin(), std::nullopt);
  }
}

}  // namespace
