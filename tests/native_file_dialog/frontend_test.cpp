// The front end: which backend a platform gives for each name, loading
// once and forgetting failures, the Linux desktop choice and the arguments
// that reach the backend.
#include "native_file_dialog/frontend.h"

#include <gtest/gtest.h>

#include <set>

#include "support/env.h"

namespace {

namespace nfd = native_file_dialog;
using nfd::Backend;
using nfd::detail::Frontend;
using nfd::detail::Platform;

// One backend call as it arrived. The three dialogs share this shape, so a field that a call does
// not have keeps a fixed value: `filters` stays empty for open_directory and `multiple` is false
// for everything but open_file.
struct Call {
  std::string op;
  std::string title;
  std::string initialdir;
  nfd::FilterSpec filters;
  bool multiple = false;
};

// Notes its arguments and answers with fixed values. `calls` is borrowed, so the vector must
// outlive the backend; here it belongs to the Loader, which each test declares before its Frontend
// and which is therefore destroyed after it.
class RecordingBackend : public nfd::DialogBackend {
 public:
  RecordingBackend(std::string name, std::vector<Call>* calls) : name_(std::move(name)), calls_(calls) {}
  std::string_view name() const override { return name_; }
  std::optional<std::vector<std::string>> open_file(const std::string& title, const std::string& initialdir,
                                                    const nfd::FilterSpec& filters, bool multiple) override {
    calls_->push_back({"open_file", title, initialdir, filters, multiple});
    // Two paths come back even when `multiple` is false, so a front end that trimmed the result
    // would be caught by the first open_file comparison.
    return std::vector<std::string>{"/chosen/a", "/chosen/b"};
  }
  std::optional<std::string> save_file(const std::string& title, const std::string& initialdir,
                                       const nfd::FilterSpec& filters) override {
    calls_->push_back({"save_file", title, initialdir, filters, false});
    return "typed name";
  }
  std::optional<std::string> open_directory(const std::string& title, const std::string& initialdir) override {
    calls_->push_back({"open_directory", title, initialdir, {}, false});
    return std::nullopt;
  }

 private:
  std::string name_;
  std::vector<Call>* calls_;
};

// Loads fake backends, counting every attempt; the names in `failing` fail.
struct Loader {
  std::vector<std::string> attempts;
  std::set<std::string> failing;
  std::vector<Call> calls;

  // The returned function holds `this`, so the Loader must stay where it is and live as long as
  // the Frontend that was given it. In return a test can change `failing` between calls and the
  // next load sees the change.
  nfd::detail::BackendLoader fn() {
    return [this](std::string_view name) -> std::unique_ptr<nfd::DialogBackend> {
      // Noted before the failure check, so that failed loads count as attempts too; the retry test
      // depends on it.
      attempts.emplace_back(name);
      if (failing.count(std::string(name))) throw nfd::LoadError("cannot load " + std::string(name));
      return std::make_unique<RecordingBackend>(std::string(name), &calls);
    };
  }
};

struct ResolveCase {
  Platform platform;
  std::optional<Backend> backend;
  std::string expected;  // the backend's name, or the error text
};

TEST(FileDialogFrontend, EachPlatformAcceptsItsNamesAndRefusesTheOthersBeforeLoading) {
  // The Linux row without a name depends on the desktop: KDE puts qt first, hence "qt" there,
  // whatever desktop the machine runs.
  testing_support::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  const ResolveCase cases[] = {
      {Platform::windows, std::nullopt, "win32"},
      {Platform::windows, Backend::tk, "tk"},
      {Platform::windows, Backend::qt, "Invalid Backend qt for platform win32"},
      {Platform::windows, Backend::gtk, "Invalid Backend gtk for platform win32"},
      {Platform::windows, Backend::gtk3, "Invalid Backend gtk3 for platform win32"},
      {Platform::windows, Backend::appkit, "Invalid Backend appkit for platform win32"},
      {Platform::linux_desktop, std::nullopt, "qt"},
      {Platform::linux_desktop, Backend::tk, "tk"},
      {Platform::linux_desktop, Backend::qt, "qt"},
      {Platform::linux_desktop, Backend::gtk, "gtk"},
      {Platform::linux_desktop, Backend::gtk3, "gtk3"},
      {Platform::linux_desktop, Backend::appkit, "Invalid Backend appkit for platform linux"},
      {Platform::macos, std::nullopt, "appkit"},
      {Platform::macos, Backend::tk, "tk"},
      {Platform::macos, Backend::qt, "Invalid Backend qt for platform darwin"},
      {Platform::macos, Backend::gtk, "Invalid Backend gtk for platform darwin"},
      {Platform::macos, Backend::gtk3, "Invalid Backend gtk3 for platform darwin"},
      {Platform::macos, Backend::appkit, "Invalid Backend appkit for platform darwin"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(std::string(nfd::detail::platform_name(c.platform)) + " " +
                 std::string(c.backend ? nfd::backend_name(*c.backend) : "none"));
    Loader loader;
    // A new loader and front end for each row: a backend kept from the row before would leave
    // `attempts` empty and hide a load.
    Frontend frontend(c.platform, loader.fn());
    if (c.expected.starts_with("Invalid")) {
      try {
        // Refused before the folder is looked at and before anything is loaded.
        nfd::detail::open_file(frontend, {.initialdir = "/no/such/folder", .backend = c.backend});
        ADD_FAILURE() << "no error";
      } catch (const nfd::LoadError&) {
        // LoadError has its own handler ahead of runtime_error, so a load that was tried and
        // failed cannot pass for a refusal of the name.
        ADD_FAILURE() << "a load error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.expected);
      }
      EXPECT_TRUE(loader.attempts.empty());
      EXPECT_TRUE(loader.calls.empty());
    } else {
      EXPECT_EQ(frontend.resolve_backend(c.backend).name(), c.expected);
      // Exactly one attempt, under the name that was resolved: on Linux with no name given it is
      // {"qt"}, without the gtk and tk that follow in the order.
      EXPECT_EQ(loader.attempts, std::vector<std::string>{c.expected});
    }
  }
}

TEST(FileDialogFrontend, ABackendIsLoadedOnceAndAFailedLoadIsTriedAgain) {
  Loader loader;
  loader.failing = {"win32", "tk"};
  Frontend frontend(Platform::windows, loader.fn());
  EXPECT_THROW(frontend.get_backend(), nfd::LoadError);  // no fallback to tk
  EXPECT_THROW(frontend.resolve_backend(Backend::tk), nfd::LoadError);
  EXPECT_EQ(loader.attempts, (std::vector<std::string>{"win32", "tk"}));

  loader.failing.clear();
  // With the failures lifted the same front end tries again, so it kept nothing of the error.
  // Addresses are compared below because a second instance would have the same name.
  nfd::DialogBackend& first = frontend.get_backend();
  EXPECT_EQ(&frontend.resolve_backend(std::nullopt), &first);
  EXPECT_EQ(&frontend.get_backend(), &first);
  nfd::DialogBackend& tk = frontend.resolve_backend(Backend::tk);
  EXPECT_EQ(&frontend.resolve_backend(Backend::tk), &tk);
  EXPECT_EQ(tk.name(), "tk");
  EXPECT_EQ(loader.attempts, (std::vector<std::string>{"win32", "tk", "win32", "tk"}));
  // A forced backend is not remembered as the platform's.
  EXPECT_EQ(frontend.get_backend().name(), "win32");
}

TEST(FileDialogFrontend, LinuxDesktopsChooseQtOrGtkBeforeTk) {
  using Order = std::vector<std::string_view>;
  // The whole order is compared, so the fallbacks count as well: a desktop of one toolkit has the
  // other toolkit second and tk last, and an unrecognised desktop gets tk alone.
  const Order qt{"qt", "gtk", "tk"}, gtk{"gtk", "qt", "tk"}, tk{"tk"};
  // The value is a colon-separated list whose entries match whole and without regard to case:
  // "kde" is KDE, "KDEx" is nothing. In "ubuntu:GNOME" the unknown first entry is passed over, and
  // "LXQt:GNOME", which names one desktop of each kind, comes out as qt.
  const std::pair<const char*, Order> cases[] = {
      {"KDE", qt},          {"kde", qt},           {"LXQt", qt},        {"Deepin", qt},
      {"GNOME", gtk},       {"ubuntu:GNOME", gtk}, {"XFCE", gtk},       {"X-Cinnamon", gtk},
      {"Cinnamon", gtk},    {"MATE", gtk},         {"Unity", gtk},      {"Budgie:GNOME", gtk},
      {"Pantheon", gtk},    {"LXDE", gtk},         {"LXQt:GNOME", qt},  {"Sway", tk},
      {"", tk},             {":", tk},             {"KDEx", tk},        {"X-", tk},
  };
  for (const auto& [desktop, order] : cases) {
    EXPECT_EQ(nfd::detail::linux_backend_order(desktop), order) << desktop;
  }
}

TEST(FileDialogFrontend, LinuxMovesOnPastBackendsThatCannotLoadAndRemembersTheOneThatDid) {
  // `attempts` is the exact sequence of loads. For GNOME with gtk failing, the order gtk, qt, tk
  // stops at qt: two attempts, and tk is not reached.
  struct Case {
    std::optional<std::string> desktop;
    std::set<std::string> failing;
    std::vector<std::string> attempts;
    std::string chosen;  // empty: tk's failure reaches the caller
  };
  const Case cases[] = {
      {std::nullopt, {}, {"tk"}, "tk"},
      {"GNOME", {}, {"gtk"}, "gtk"},
      {"GNOME", {"gtk"}, {"gtk", "qt"}, "qt"},
      {"KDE", {"qt", "gtk"}, {"qt", "gtk", "tk"}, "tk"},
      {"KDE", {"qt", "gtk", "tk"}, {"qt", "gtk", "tk"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop.value_or("(unset)"));
    testing_support::ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    Loader loader;
    loader.failing = c.failing;
    Frontend frontend(Platform::linux_desktop, loader.fn());
    if (c.chosen.empty()) {
      try {
        frontend.get_backend();
        ADD_FAILURE() << "no error";
      } catch (const nfd::LoadError& e) {
        // When nothing loads, the error that gets out is that of the last backend tried: tk here,
        // although qt failed first.
        EXPECT_STREQ(e.what(), "cannot load tk");
      }
      EXPECT_EQ(loader.attempts, c.attempts);
      continue;
    }
    EXPECT_EQ(frontend.get_backend().name(), c.chosen);
    EXPECT_EQ(loader.attempts, c.attempts);
    // Remembered: another desktop or a working toolkit changes nothing now.
    testing_support::ScopedEnv other("XDG_CURRENT_DESKTOP", "LXQt");
    // In the KDE row that ended at tk, qt would load from here on and LXQt would ask for it first;
    // the answer must still be tk, with no new attempt.
    loader.failing.clear();
    EXPECT_EQ(frontend.get_backend().name(), c.chosen);
    EXPECT_EQ(loader.attempts, c.attempts);
  }
}

TEST(FileDialogFrontend, ArgumentsReachTheBackendNormalisedAndResultsComeBackUnchanged) {
  Loader loader;
  Frontend frontend(Platform::windows, loader.fn());
  nfd::FilterSpec filters{{"Signed files", "*.pdf *.p7m"}, {"All files", "*.*"}};

  EXPECT_EQ(nfd::detail::open_file(frontend, {}), (std::vector<std::string>{"/chosen/a", "/chosen/b"}));
  nfd::detail::open_file(frontend, {.title = "Pick", .initialdir = std::filesystem::path("/tmp") / "a b",
                                    .filters = filters, .multiple = true});
  // An empty folder is treated like one that was not given: the backend gets "." for both.
  EXPECT_EQ(nfd::detail::save_file(frontend, {.initialdir = ""}), "typed name");
  EXPECT_EQ(nfd::detail::save_file(frontend, {.title = "Save it", .initialdir = "rel", .filters = filters}),
            "typed name");
  EXPECT_EQ(nfd::detail::open_directory(frontend, {}), std::nullopt);
  // The forced tk backend comes from the same loader, so its call lands in the same list, as the
  // last one.
  nfd::detail::open_directory(frontend, {.title = "Folder", .initialdir = "/x", .backend = Backend::tk});

  const Call expected[] = {
      {"open_file", "", ".", {}, false},
      {"open_file", "Pick", "/tmp/a b", filters, true},
      {"save_file", "", ".", {}, false},
      {"save_file", "Save it", "rel", filters, false},
      {"open_directory", "", ".", {}, false},
      {"open_directory", "Folder", "/x", {}, false},
  };
  ASSERT_EQ(loader.calls.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(loader.calls[i].op, expected[i].op);
    EXPECT_EQ(loader.calls[i].title, expected[i].title);
    EXPECT_EQ(loader.calls[i].initialdir, expected[i].initialdir);
    EXPECT_EQ(loader.calls[i].filters, expected[i].filters);
    EXPECT_EQ(loader.calls[i].multiple, expected[i].multiple);
  }
  // Six dialogs, two loads: win32 served the first five and was loaded for the first of them only.
  EXPECT_EQ(loader.attempts, (std::vector<std::string>{"win32", "tk"}));
}

}  // namespace
