// The macOS backend against a recording stand-in for AppKit: what each
// operation sets on its panel, content types from globs, and the panel's
// answer.
#include "native_file_dialog/backends/appkit.h"

#include <gtest/gtest.h>

#include <map>

namespace {

namespace nfd = native_file_dialog;
namespace ak = native_file_dialog::appkit;
using Log = std::vector<std::string>;

// Puts a comma before each item once the output holds text: {"a", "b"} gives "a,b" and an empty
// list gives "".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

// What a panel will report, by default a confirmed choice. The optionals let a case tell a panel
// that has no URLs at all from one that has an empty list.
struct Answer {
  long response = ak::kResponseOK;
  std::optional<std::vector<std::string>> urls = std::vector<std::string>{"/Users/me/a.pdf"};
  std::optional<std::string> url = "/Users/me/out";
};

// Shows nothing and never blocks. Each call appends one line in the style of the AppKit message it
// stands for, so a test can compare calls, arguments and order as one list of strings.
class FakePanel : public ak::Panel {
 public:
  FakePanel(Log& log, const Answer& answer) : log_(log), answer_(answer) {}
  void set_title(const std::string& t) override { log_.push_back("setTitle:" + t); }
  void set_directory(const std::string& p) override { log_.push_back("setDirectoryURL:" + p); }
  void set_allowed_content_types(const std::vector<std::string>& t) override {
    log_.push_back("setAllowedContentTypes:[" + joined(t) + "]");
  }
  void set_can_choose_files(bool c) override { log_.push_back(std::string("setCanChooseFiles:") + (c ? "YES" : "NO")); }
  void set_can_choose_directories(bool c) override {
    log_.push_back(std::string("setCanChooseDirectories:") + (c ? "YES" : "NO"));
  }
  void set_allows_multiple_selection(bool a) override {
    log_.push_back(std::string("setAllowsMultipleSelection:") + (a ? "YES" : "NO"));
  }
  long run_modal() override {
    log_.push_back("runModal");
    return answer_.response;
  }
  std::optional<std::vector<std::string>> url_paths() override {
    log_.push_back("URLs");
    return answer_.urls;
  }
  std::optional<std::string> url_path() override {
    log_.push_back("URL");
    return answer_.url;
  }

 private:
  // Refers to the platform's log, so the platform must outlive the panel. The answer beside it is
  // a copy made when the panel is created; changing the platform's answer later has no effect on
  // an open panel.
  Log& log_;
  Answer answer_;
};

// Hands its own log to the panels it creates, so type lookups and panel calls land in one
// sequence.
class FakePlatform : public ak::Platform {
 public:
  Log log;
  Answer answer;
  // The extensions that have a type here; others, such as "xyz", give no type.
  std::map<std::string, std::string> types{{"pdf", "com.adobe.pdf"}, {"p7m", "org.quervel.p7m"}};

  std::unique_ptr<ak::Panel> open_panel() override {
    log.push_back("openPanel");
    return std::make_unique<FakePanel>(log, answer);
  }
  std::unique_ptr<ak::Panel> save_panel() override {
    log.push_back("savePanel");
    return std::make_unique<FakePanel>(log, answer);
  }
  std::optional<std::string> type_with_filename_extension(const std::string& ext) override {
    // Logged before the lookup, so extensions without a type leave a trace too.
    log.push_back("typeWithFilenameExtension:" + ext);
    auto it = types.find(ext);
    if (it == types.end()) return std::nullopt;
    return it->second;
  }
};

TEST(AppKitFileDialogs, GlobsBecomeContentTypesInOrderAndAllFilesLiftsTheRestriction) {
  using Types = std::optional<std::vector<std::string>>;
  // An empty list and no value differ: the list means that no type was found, no value means that
  // all files are allowed. A single "*" or "*.*" lifts the restriction even beside other globs.
  // Repeated globs keep their repeated types.
  const std::pair<nfd::FilterSpec, Types> cases[] = {
      {{}, Types{std::vector<std::string>{}}},
      {{{"Signed files", "*.pdf *.p7m"}}, Types{{"com.adobe.pdf", "org.quervel.p7m"}}},
      {{{"PDF", "*.pdf"}, {"P7M", "*.p7m"}, {"Again", "*.pdf"}}, Types{{"com.adobe.pdf", "org.quervel.p7m", "com.adobe.pdf"}}},
      {{{"Unknown", "*.xyz"}, {"Not a glob of an extension", "report.pdf pdf *pdf"}}, Types{std::vector<std::string>{}}},
      {{{"Signed files", "*.pdf *.p7m"}, {"All files", "*.*"}}, std::nullopt},
      {{{"Everything", "*"}}, std::nullopt},
  };
  for (const auto& [filters, expected] : cases) {
    FakePlatform platform;
    EXPECT_EQ(ak::filter_to_ut_types(filters, platform), expected);
  }
  FakePlatform platform;
  ak::filter_to_ut_types({{"x", "*.pdf report.pdf *.xyz"}}, platform);
  // "report.pdf" is not of the form "*.ext", so the platform is never asked about it. "xyz" is
  // asked about and then dropped.
  EXPECT_EQ(platform.log, (Log{"typeWithFilenameExtension:pdf", "typeWithFilenameExtension:xyz"}));
}

// An empty title or directory leaves out its setter, while "." is passed on unchanged. No filters
// means no setAllowedContentTypes call, but filters that match no type still set an empty list.
TEST(AppKitFileDialogs, EachOperationSetsOnlyWhatItWasGiven) {
  struct Case {
    std::string name;
    std::function<void(nfd::DialogBackend&)> call;
    Log expected;
  };
  // The expected order is the panel, its three choice flags if it is an open panel, title,
  // directory, type lookups, allowed types, then running it and reading the answer. In the "all
  // files" row pdf is still looked up before "*.*" drops the restriction, so the lookup appears
  // without a setter after it.
  const Case cases[] = {
      {"open, nothing given", [](nfd::DialogBackend& b) { b.open_file("", "", {}, false); },
       {"openPanel", "setCanChooseFiles:YES", "setCanChooseDirectories:NO", "setAllowsMultipleSelection:NO",
        "runModal", "URLs"}},
      {"open several with everything",
       [](nfd::DialogBackend& b) { b.open_file("Pick", "/Users/me", {{"Signed", "*.pdf *.p7m"}}, true); },
       {"openPanel", "setCanChooseFiles:YES", "setCanChooseDirectories:NO", "setAllowsMultipleSelection:YES",
        "setTitle:Pick", "setDirectoryURL:/Users/me", "typeWithFilenameExtension:pdf",
        "typeWithFilenameExtension:p7m", "setAllowedContentTypes:[com.adobe.pdf,org.quervel.p7m]", "runModal",
        "URLs"}},
      {"open with globs of no type",
       [](nfd::DialogBackend& b) { b.open_file("", ".", {{"Odd", "*.xyz"}}, false); },
       {"openPanel", "setCanChooseFiles:YES", "setCanChooseDirectories:NO", "setAllowsMultipleSelection:NO",
        "setDirectoryURL:.", "typeWithFilenameExtension:xyz", "setAllowedContentTypes:[]", "runModal", "URLs"}},
      {"open with all files",
       [](nfd::DialogBackend& b) { b.open_file("", ".", {{"PDF", "*.pdf"}, {"All", "*.*"}}, false); },
       {"openPanel", "setCanChooseFiles:YES", "setCanChooseDirectories:NO", "setAllowsMultipleSelection:NO",
        "setDirectoryURL:.", "typeWithFilenameExtension:pdf", "runModal", "URLs"}},
      {"save", [](nfd::DialogBackend& b) { b.save_file("Save as", ".", {{"PDF", "*.pdf"}}); },
       {"savePanel", "setTitle:Save as", "setDirectoryURL:.", "typeWithFilenameExtension:pdf",
        "setAllowedContentTypes:[com.adobe.pdf]", "runModal", "URL"}},
      {"folder", [](nfd::DialogBackend& b) { b.open_directory("", "/tmp"); },
       {"openPanel", "setCanChooseFiles:NO", "setCanChooseDirectories:YES", "setAllowsMultipleSelection:NO",
        "setDirectoryURL:/tmp", "runModal", "URLs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    auto backend = ak::make_backend(platform);
    c.call(*backend);
    // Compares the whole log, so an extra call or a changed order fails as much as a missing one.
    EXPECT_EQ(platform.log, c.expected);
  }
}

// A response other than 1 gives no value, even when the panel still offers URLs. A confirmed panel
// without URLs also gives no value, never an empty list.
TEST(AppKitFileDialogs, OnlyAConfirmedPanelWithUrlsGivesPaths) {
  using Paths = std::optional<std::vector<std::string>>;
  const std::vector<std::string> three{"/a/1.pdf", "/a/2.pdf", "/b/3.p7m"};
  struct Case {
    Answer answer;
    bool multiple;
    Paths files;
    std::optional<std::string> saved;
    std::optional<std::string> folder;
  };
  // The first two rows differ only in the multiple flag: with three URLs on offer, a single choice
  // keeps "/a/1.pdf" and drops the others. The folder is the first URL in both.
  const Case cases[] = {
      {{1, three, "/out"}, true, three, "/out", "/a/1.pdf"},
      {{1, three, "/out"}, false, Paths{{"/a/1.pdf"}}, "/out", "/a/1.pdf"},
      {{0, three, "/out"}, true, std::nullopt, std::nullopt, std::nullopt},   // cancelled
      {{-1000, three, "/out"}, false, std::nullopt, std::nullopt, std::nullopt},
      {{1, std::vector<std::string>{}, std::nullopt}, true, std::nullopt, std::nullopt, std::nullopt},
      {{1, std::nullopt, std::nullopt}, false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    // Has to be set before the operations run, since each panel copies the answer when it is
    // created.
    platform.answer = c.answer;
    auto backend = ak::make_backend(platform);
    // All three operations run on the same answer: opening files and folders reads the URL list,
    // saving reads the single URL.
    EXPECT_EQ(backend->open_file("", ".", {}, c.multiple), c.files);
    EXPECT_EQ(backend->save_file("", ".", {}), c.saved);
    EXPECT_EQ(backend->open_directory("", "."), c.folder);
  }
}

}  // namespace
