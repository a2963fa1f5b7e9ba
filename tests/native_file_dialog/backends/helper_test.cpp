// The GTK, GTK 3 and Qt backends with stand-in helper programs (shell
// scripts): loading and the gtk -> gtk3 fallback, the command line and
// environment a helper gets, and every answer the protocol allows or not.
#include "native_file_dialog/backends/helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "support/env.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace nfd = native_file_dialog;
using nfd::detail::load_linux_backend;
using Paths = std::optional<std::vector<std::string>>;
using namespace std::string_literals;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The name has to be the exact file name a backend looks for, such as "quervel-file-dialog-qt",
// because loading goes by that name in the folder. The body needs no interpreter line or final
// newline of its own.
void write_helper(const TempDir& dir, std::string_view name, const std::string& body) {
  std::filesystem::path p = dir / std::string(name);
  write_file(p, "#!/bin/sh\n" + body + "\n");
  // The mode is set explicitly because a plain written file is refused at load, as the load test
  // below shows.
  chmod(p.c_str(), 0755);
}

// Only text that ends in a NUL counts: "a\0b\0" gives {a, b}, while "a\0b" gives {a}. Empty
// entries are kept, so an empty argument would still show up.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = s.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(s.substr(start, end - start));
  }
  return out;
}

// Gives the message as text, so a call that wrongly succeeds fails the comparison with "(no
// error)" in view. The exception's type is lost here; tests that care about it check it
// separately.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(HelperFileDialogs, HelpersComeFromTheProgramsOwnFolder) {
  // Symbolic links are resolved before the comparison. canonical throws for a path that does not
  // exist, so the program has to be built before this test runs.
  std::filesystem::path own = std::filesystem::canonical(testing_support::built_executable("quervel")).parent_path();
  EXPECT_EQ(nfd::detail::helper_dir(), own);
}

TEST(HelperFileDialogs, AMissingHelperFailsTheLoadAndGtkFallsBackToGtk3) {
  TempDir dir;
  const std::string folder = dir.path().string();
  EXPECT_EQ(error_of([&] { load_linux_backend("qt", dir.path()); }),
            "File dialog helper not found: " + folder + "/quervel-file-dialog-qt");
  EXPECT_EQ(error_of([&] { load_linux_backend("gtk3", dir.path()); }),
            "File dialog helper not found: " + folder + "/quervel-file-dialog-gtk3");
  // Without either GTK helper, the GTK 3 helper's failure is the one reported.
  EXPECT_EQ(error_of([&] { load_linux_backend("gtk", dir.path()); }),
            "File dialog helper not found: " + folder + "/quervel-file-dialog-gtk3");
  // The text compared above does not show the type, so the fallback's exception class is checked
  // on its own.
  EXPECT_THROW(load_linux_backend("gtk", dir.path()), nfd::LoadError);
  // Tk loads from the same empty folder, since it needs no helper.
  EXPECT_EQ(load_linux_backend("tk", dir.path())->name(), "tk");
  EXPECT_THROW(load_linux_backend("appkit", dir.path()), nfd::LoadError);

  // Not executable, or a folder: not a helper.
  write_file(dir / "quervel-file-dialog-qt", "#!/bin/sh\n");
  // Folders normally carry execute bits too, so a check of permissions alone would take this one
  // for a helper.
  std::filesystem::create_directory(dir / "quervel-file-dialog-gtk3");
  EXPECT_THROW(load_linux_backend("qt", dir.path()), nfd::LoadError);
  EXPECT_THROW(load_linux_backend("gtk3", dir.path()), nfd::LoadError);
  // The folder has to go first, because the script written next takes the same path.
  std::filesystem::remove(dir / "quervel-file-dialog-gtk3");

  // Each helper answers with its own name and the operation.
  const std::string answer = R"(printf '%s\0' "$(basename "$0") $2")";
  // Since "--op" comes first on the command line, $2 in the script is the operation word.
  write_helper(dir, "quervel-file-dialog-gtk3", answer);
  auto gtk = load_linux_backend("gtk", dir.path());
  // The backend keeps the name it was asked for, although the GTK 3 helper does the work.
  EXPECT_EQ(gtk->name(), "gtk");
  EXPECT_EQ(gtk->open_file("", ".", {}, false), Paths{{"quervel-file-dialog-gtk3 open"}});
  EXPECT_EQ(gtk->open_file("", ".", {}, true), Paths{{"quervel-file-dialog-gtk3 open-multiple"}});
  EXPECT_EQ(gtk->save_file("", ".", {}), "quervel-file-dialog-gtk3 save");
  EXPECT_EQ(gtk->open_directory("", "."), "quervel-file-dialog-gtk3 dir");

  // With both helpers present, "gtk" prefers its own, and "gtk3" is not affected by it.
  write_helper(dir, "quervel-file-dialog-gtk", answer);
  EXPECT_EQ(load_linux_backend("gtk", dir.path())->save_file("", ".", {}), "quervel-file-dialog-gtk save");
  EXPECT_EQ(load_linux_backend("gtk3", dir.path())->save_file("", ".", {}), "quervel-file-dialog-gtk3 save");
}

TEST(HelperFileDialogs, TheHelperGetsAnArgumentVectorNoInputNoPinAndNoOtherDescriptors) {
  TempDir dir;
  // PIN must vanish from the helper's environment while the second variable survives, which tells
  // removing one name from clearing everything.
  testing_support::ScopedEnv pin("PIN", "12345678");
  testing_support::ScopedEnv other("QUERVEL_PROBE", "kept");
  int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  // Descriptors 0 to 2 are the helper's own standard streams, so a lower number would prove
  // nothing about leaks.
  ASSERT_GE(stray, 3);
  // The script moves to its own folder first so that its records land in the temporary one. cat
  // ends at once only if standard input is empty, and $$ makes the descriptor check look at the
  // shell itself.
  write_helper(dir, "quervel-file-dialog-qt",
               "cd \"$(dirname \"$0\")\"\n"
               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > args\n"
               "env > env\n"
               "cat > input\n"
               "if [ -e /proc/$$/fd/" + std::to_string(stray) + " ]; then echo leaked > fds; fi\n"
               "printf '/chosen\\0'");
  auto qt = load_linux_backend("qt", dir.path());
  nfd::FilterSpec filters{{"Signed [files] $HOME \"x\" {", "*.pdf *.p7m"}, {"All files", "*.*"}};
  EXPECT_EQ(qt->open_file("Pick 'one'; rm -rf /", "/tmp/a b", filters, true), Paths{{"/chosen"}});
  ::close(stray);

  // Each filter takes three arguments: the switch, the description and the globs as one unsplit
  // string. The quotes, $HOME and the semicolon arrive untouched, which would not hold if the
  // command went through a shell.
  EXPECT_EQ(split_nul(read_file(dir / "args")),
            (std::vector<std::string>{"--op", "open-multiple", "--title", "Pick 'one'; rm -rf /", "--initialdir",
                                      "/tmp/a b", "--filter", "Signed [files] $HOME \"x\" {", "*.pdf *.p7m",
                                      "--filter", "All files", "*.*"}));
  // The added newline lets a variable on the first line match too, and keeps a name that merely
  // ends in PIN from matching.
  std::string env = "\n" + read_file(dir / "env");
  EXPECT_EQ(env.find("\nPIN="), std::string::npos);
  EXPECT_NE(env.find("\nQUERVEL_PROBE=kept\n"), std::string::npos);
  EXPECT_EQ(read_file(dir / "input"), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "fds"));
}

TEST(HelperFileDialogs, AnswersFollowTheProtocolOrBecomeErrors) {
  // An empty error means the call must return the expected value; otherwise expected is ignored
  // and the text is compared.
  struct Case {
    std::string name;
    std::string body;
    bool multiple;
    Paths expected;
    std::string error;  // when non-empty, the DialogError's text
  };
  const std::string one = "answered with something other than one path ending in NUL bytes";
  // Exit status 1 means cancelled, whatever was printed. Another failing status reports standard
  // error, with inner line breaks and spaces kept and the last newline dropped, or the status
  // number if nothing was written. Status 0 still needs a well-formed answer.
  const Case cases[] = {
      {"one path", R"(printf '/a b/c.pdf\0')", false, Paths{{"/a b/c.pdf"}}, ""},
      {"several", R"(printf '/a\0/b\n\0/c\0')", true, Paths{{"/a", "/b\n", "/c"}}, ""},
      {"one of several", R"(printf '/a\0')", true, Paths{{"/a"}}, ""},
      {"cancelled", "echo ignored; echo noise >&2; exit 1", false, std::nullopt, ""},
      {"cancelled several", "exit 1", true, std::nullopt, ""},
      {"error text", "echo 'cannot open the display' >&2; echo ' more' >&2; exit 2", false, {},
       "quervel-file-dialog-qt: cannot open the display\n more"},
      {"silent error", "exit 3", false, {}, "quervel-file-dialog-qt failed with exit status 3"},
      {"killed", "kill -9 $$", false, {}, "quervel-file-dialog-qt was ended by signal 9"},
      {"no NUL", "printf /a", false, {}, "quervel-file-dialog-qt " + one},
      {"nothing", "exit 0", false, {}, "quervel-file-dialog-qt " + one},
      {"two for one", R"(printf '/a\0/b\0')", false, {}, "quervel-file-dialog-qt " + one},
      {"empty path", R"(printf '\0/b\0')", true, {},
       "quervel-file-dialog-qt answered with something other than paths ending in NUL bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_helper(dir, "quervel-file-dialog-qt", c.body);
    auto qt = load_linux_backend("qt", dir.path());
    if (c.error.empty()) {
      EXPECT_EQ(qt->open_file("", ".", {}, c.multiple), c.expected);
      continue;
    }
    // Only a DialogError is caught, so another exception type escapes and fails the test.
    try {
      qt->open_file("", ".", {}, c.multiple);
      ADD_FAILURE() << "no error";
    } catch (const nfd::DialogError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(HelperFileDialogs, LongAnswersAreReadWhileTheHelperWrites) {
  TempDir dir;
  // Far more than a pipe holds, on both outputs.
  write_helper(dir, "quervel-file-dialog-gtk3",
               "i=0; while [ $i -lt 3000 ]; do printf '/folder/%0100d\\0' $i; echo warning $i >&2; "
               "i=$((i+1)); done");
  // The paths alone come to 3000 x 109 = 327,000 bytes. Waiting for the helper's exit before
  // reading would block both sides, with the helper stuck on a full pipe.
  Paths paths = load_linux_backend("gtk3", dir.path())->open_file("", ".", {}, true);
  ASSERT_TRUE(paths);
  ASSERT_EQ(paths->size(), 3000u);
  // %0100d pads to 100 digits, so the last number, 2999, has 96 zeros before it.
  EXPECT_EQ(paths->back(), "/folder/" + std::string(96, '0') + "2999");
}

TEST(HelperFileDialogs, TheAnswerCountsWhenTheHelperEndsEvenIfItsChildKeepsTheOutputOpen) {
  TempDir dir;
  // The background sleep inherits standard output, so end of file would come only after 60
  // seconds. The backend has to take the helper's own exit as the end of the answer.
  write_helper(dir, "quervel-file-dialog-gtk3",
               "sleep 60 & echo $! > \"$(dirname \"$0\")/child\"\n"
               "printf '/chosen\\0'");
  EXPECT_EQ(load_linux_backend("gtk3", dir.path())->save_file("", ".", {}), "/chosen");
  // Its child, holding the output open, still runs.
  pid_t child = std::stoi(read_file(dir / "child"));
  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(::kill(child, 0), 0);
  ::kill(child, SIGKILL);
}

TEST(HelperFileDialogs, AHelperThatCannotStartIsADialogError) {
  TempDir dir;
  write_file(dir / "quervel-file-dialog-qt", "no interpreter line\n");
  chmod((dir / "quervel-file-dialog-qt").c_str(), 0755);
  // Loading succeeds because the file exists and is executable; its content matters only once it
  // is started.
  auto qt = load_linux_backend("qt", dir.path());
  // execvp would hand such a file to the shell instead of failing, so this text also shows that no
  // such fallback takes place.
  EXPECT_EQ(error_of([&] { qt->open_directory("", "."); }),
            "Cannot run " + (dir / "quervel-file-dialog-qt").string() + ": Exec format error");
}

}  // namespace
