// The Windows backend against a recording stand-in for the Windows calls:
// filter strings, start folders, flags, the multiple-selection buffer, the
// folder browser's callback, item-list release and COM.
#include "native_file_dialog/backends/win32.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "native_file_dialog/backends/utf16.h"
#include "support/temp_dir.h"

namespace {

namespace nfd = native_file_dialog;
namespace w = native_file_dialog::win32;
using nfd::detail::utf16_to_utf8;
using nfd::detail::utf8_to_utf16;
using namespace std::string_literals;

// A filter string up to and including its final double NUL.
std::u16string filter_text(const char16_t* p) {
  // Stops at a NUL that follows another NUL, or at one in first place. For "All files\0*.*\0\0"
  // the loop copies up to and including the NUL after the glob, and the return adds the last one.
  // Text without the double NUL would be read past its end.
  std::u16string out;
  while (!(p[0] == u'\0' && (out.empty() || out.back() == u'\0'))) out += *p++;
  return out + u'\0';
}

// Holds copies, not the structure's pointers, because the backend's buffers need not outlive the
// call.
struct SeenOfn {
  std::u16string filter;
  std::uint32_t filter_index = 0;
  std::uint32_t max_file = 0;
  bool buffer_zeroed = false;
  std::u16string initial_dir;
  // Kept apart from an empty text, so a null title can be told from an empty one.
  std::optional<std::u16string> title;
  std::uint32_t flags = 0;
  bool owner_null = false;
  bool def_ext_null = false;
};

// The first fields are set by a test to script the answers, and the second group records what the
// backend passed. One log is shared by all calls, so tests can check their order across dialogs,
// COM and item release.
class FakeApi : public w::Api {
 public:
  // How the dialogs answer.
  bool confirm = true;
  std::u16string selection;  // written to the result buffer
  // Null plays the part of a cancelled folder browser.
  void* chosen_item = nullptr;
  bool has_path = true;
  std::u16string item_path = u"C:\\Users\\me\\Folder";
  std::int32_t com = 0;  // S_OK
  std::u16string home = u"/home/me";

  // What the backend did.
  std::vector<SeenOfn> ofns;
  std::vector<std::string> log;
  std::u16string browse_title;
  unsigned browse_flags = 0;
  bool display_buffer_zeroed = false;
  std::vector<int> callback_results;

  bool get_open_file_name(const w::OpenFileName& ofn) override { return answer("GetOpenFileNameW", ofn); }
  bool get_save_file_name(const w::OpenFileName& ofn) override { return answer("GetSaveFileNameW", ofn); }
  // Calls the callback while the browser is still "open", as Windows does, and keeps its return
  // values for the test.
  void* browse_for_folder(const w::BrowseInfo& info) override {
    log.push_back("SHBrowseForFolderW");
    EXPECT_EQ(info.hwndOwner, nullptr);
    browse_title = info.lpszTitle;
    browse_flags = info.ulFlags;
    // Looks through the whole buffer, so one stray character anywhere counts as not zeroed.
    display_buffer_zeroed = std::u16string_view(info.pszDisplayName, w::MAX_PATH_BUF).find_first_not_of(u'\0') ==
                            std::u16string_view::npos;
    // An arbitrary value that is not dereferenced; send_message checks that the callback passes on
    // the same window.
    void* window = reinterpret_cast<void*>(0x1234);
    callback_results.push_back(info.callback(window, w::BFFM_INITIALIZED));
    // A message the callback should ignore. If it sent the start folder again, a second
    // SendMessageW would appear in the log.
    callback_results.push_back(info.callback(window, 2));  // BFFM_SELCHANGED
    return chosen_item;
  }
  bool path_from_id_list(void* item, char16_t* path) override {
    log.push_back("SHGetPathFromIDListW");
    EXPECT_EQ(item, chosen_item);
    // No terminator is written, so the end of the text comes from the caller's zeroed buffer. The
    // path is copied even when has_path is false, so a backend that ignored the result would
    // return it.
    std::copy(item_path.begin(), item_path.end(), path);
    return has_path;
  }
  void co_task_mem_free(void* p) override {
    log.push_back("CoTaskMemFree");
    EXPECT_EQ(p, chosen_item);
  }
  void send_message(void* hwnd, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) override {
    EXPECT_EQ(hwnd, reinterpret_cast<void*>(0x1234));
    // Reads the last parameter as NUL-terminated UTF-16 and logs it as UTF-8, giving entries such
    // as "SendMessageW 1127 1 /home/me".
    log.push_back("SendMessageW " + std::to_string(message) + " " + std::to_string(wparam) + " " +
                  utf16_to_utf8(reinterpret_cast<const char16_t*>(lparam)));
  }
  std::int32_t co_initialize() override {
    log.push_back("CoInitializeEx");
    return com;
  }
  void co_uninitialize() override { log.push_back("CoUninitialize"); }
  std::u16string home_folder() override { return home; }

 private:
  // Shared by the open and save dialogs: records the structure first and then plays the user's
  // answer into the result buffer.
  bool answer(const char* call, const w::OpenFileName& ofn) {
    log.push_back(call);
    SeenOfn s;
    s.filter = filter_text(ofn.lpstrFilter);
    s.filter_index = ofn.nFilterIndex;
    s.max_file = ofn.nMaxFile;
    // Has to be checked before the selection is copied in below, which overwrites the start of the
    // buffer.
    s.buffer_zeroed = std::u16string_view(ofn.lpstrFile, ofn.nMaxFile).find_first_not_of(u'\0') ==
                      std::u16string_view::npos;
    // Built straight from the pointer, so the backend must pass a start folder that is not null;
    // only the title is allowed to be.
    s.initial_dir = ofn.lpstrInitialDir;
    if (ofn.lpstrTitle) s.title = ofn.lpstrTitle;
    s.flags = ofn.Flags;
    s.owner_null = ofn.hwndOwner == nullptr;
    s.def_ext_null = ofn.lpstrDefExt == nullptr;
    ofns.push_back(s);
    // Written without a terminator and even when confirm is false. The backend must therefore zero
    // the buffer beforehand and go by the returned value. A selection must be shorter than
    // nMaxFile.
    std::copy(selection.begin(), selection.end(), ofn.lpstrFile);
    return confirm;
  }
};

std::u16string cwd16() { return std::filesystem::current_path().u16string(); }

TEST(Win32FileDialogs, FilterStringsAreNulSeparatedWithGlobsJoinedBySemicolons) {
  // The s suffix keeps the embedded NULs; without it the text would end at the first one. An empty
  // filter list gives the "All files" pair, and runs of spaces collapse: "  *.a   *.b " becomes
  // "*.a;*.b".
  const std::pair<nfd::FilterSpec, std::u16string> cases[] = {
      {{}, u"All files\0*.*\0\0"s},
      {{{"Signed files", "*.pdf *.p7m"}, {"PDF files", "*.pdf"}, {"P7M files", "*.p7m"}, {"All files", "*.*"}},
       u"Signed files\0*.pdf;*.p7m\0PDF files\0*.pdf\0P7M files\0*.p7m\0All files\0*.*\0\0"s},
      {{{"Odd", "  *.a   *.b "}}, u"Odd\0*.a;*.b\0\0"s},
      {{{"File firmati \xc3\xa8 \xe2\x82\xac", "*.p7m"}}, u"File firmati \u00e8 \u20ac\0*.p7m\0\0"s},
  };
  for (const auto& [filters, expected] : cases) EXPECT_EQ(w::filter_string(filters), expected);
}

TEST(Win32FileDialogs, StartFolderIsTheAbsoluteFolderOrElseHome) {
  testing_support::TempDir tmp;
  std::filesystem::create_directory(tmp / "sub dir");
  testing_support::write_file(tmp / "file.txt", "x");
  FakeApi api;
  std::filesystem::path old = std::filesystem::current_path();
  // Changed before the table is built, because cwd16() in its rows is evaluated at that point.
  std::filesystem::current_path(tmp.path());
  struct Case {
    std::string initialdir;
    std::u16string home;
    std::u16string expected;
  };
  // Relative folders are made absolute and their dots resolved. A missing folder or a plain file
  // gives home, and when home is empty too the result is ".".
  const Case cases[] = {
      {"", u"/home/me", cwd16()},
      {".", u"/home/me", cwd16()},
      {"sub dir", u"/home/me", (tmp / "sub dir").u16string()},
      {"./sub dir/../sub dir/.", u"/home/me", (tmp / "sub dir").u16string()},
      {(tmp / "sub dir").string(), u"/home/me", (tmp / "sub dir").u16string()},
      {"missing", u"/home/me", u"/home/me"},
      {"file.txt", u"/home/me", u"/home/me"},
      {"missing", u"", u"."},
  };
  for (const Case& c : cases) {
    api.home = c.home;
    EXPECT_EQ(w::resolve_dir(c.initialdir, api), c.expected) << c.initialdir;
  }
  // Put back before the temporary folder is removed, so the process does not stay in a deleted
  // folder and later tests find the usual one.
  std::filesystem::current_path(old);
}

TEST(Win32FileDialogs, OpenAndSaveFillTheDialogStructureAsTheOperationNeeds) {
  FakeApi api;
  auto backend = w::make_backend(api);
  const std::u16string validate =
      u"Signed files\0*.pdf;*.p7m\0PDF files\0*.pdf\0P7M files\0*.p7m\0All files\0*.*\0\0"s;
  nfd::FilterSpec filters{
      {"Signed files", "*.pdf *.p7m"}, {"PDF files", "*.pdf"}, {"P7M files", "*.p7m"}, {"All files", "*.*"}};
  // The results do not matter here, so each dialog is cancelled and only the structures it
  // received are compared.
  api.confirm = false;
  backend->open_file("", ".", {}, false);
  backend->open_file("", ".", filters, true);
  backend->save_file("", ".", filters);
  backend->open_file("Mine", "/no/such", {}, false);

  const std::uint32_t open = w::OFN_EXPLORER | w::OFN_PATHMUSTEXIST | w::OFN_FILEMUSTEXIST | w::OFN_NOCHANGEDIR;
  // One row per call above, in the same order. Allowing several files adds 0x200 to the open
  // flags. Saving drops the file-must-exist flag, 0x1000, and adds the overwrite question, 0x2. An
  // empty title becomes a default for the operation.
  const SeenOfn expected[] = {
      {u"All files\0*.*\0\0"s, 1, 32768, true, cwd16(), u"Choose a file", 0x81808, true, true},
      {validate, 1, 32768, true, cwd16(), u"Choose one or more files", 0x81a08, true, true},
      {validate, 1, 32768, true, cwd16(), u"Save file", 0x8080a, true, true},
      {u"All files\0*.*\0\0"s, 1, 32768, true, u"/home/me", u"Mine", open, true, true},
  };
  // Compares the named constants with their number, so a wrong value in the header cannot cancel
  // out on both sides: 0x80000 + 0x800 + 0x1000 + 0x8.
  EXPECT_EQ(open, 0x81808u);
  EXPECT_EQ(api.log,
            (std::vector<std::string>{"GetOpenFileNameW", "GetOpenFileNameW", "GetSaveFileNameW", "GetOpenFileNameW"}));
  // Stops the test on a mismatch, because the loop below indexes both lists.
  ASSERT_EQ(api.ofns.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const SeenOfn& s = api.ofns[i];
    const SeenOfn& e = expected[i];
    EXPECT_EQ(s.filter, e.filter);
    EXPECT_EQ(s.filter_index, e.filter_index);
    EXPECT_EQ(s.max_file, e.max_file);
    EXPECT_EQ(s.buffer_zeroed, e.buffer_zeroed);
    EXPECT_EQ(s.initial_dir, e.initial_dir);
    EXPECT_EQ(s.title, e.title);
    EXPECT_EQ(s.flags, e.flags);
    EXPECT_EQ(s.owner_null, e.owner_null);
    EXPECT_EQ(s.def_ext_null, e.def_ext_null);
  }
}

TEST(Win32FileDialogs, SelectionsBecomeFullPathsAndCancelOrNothingBecomesNone) {
  using Paths = std::optional<std::vector<std::string>>;
  struct Case {
    bool multiple;
    bool confirm;
    std::u16string buffer;
    Paths expected;
  };
  // With several files the buffer holds the folder, then the bare names, then an extra NUL:
  // "C:\docs", "c.pdf" gives "C:\docs\c.pdf". A lone entry is already a full path. A folder that
  // ends in a backslash, such as "C:\", must not get a second one. A cancelled dialog gives no
  // value even with text in the buffer.
  const Case cases[] = {
      {false, true, u"C:\\docs\\a.pdf", Paths{{"C:\\docs\\a.pdf"}}},
      {false, true, u"", std::nullopt},
      {false, false, u"C:\\docs\\a.pdf", std::nullopt},
      {true, true, u"C:\\docs\\a.pdf\0\0"s, Paths{{"C:\\docs\\a.pdf"}}},
      {true, true, u"C:\\docs\0c.pdf\0a b.pdf\0b.p7m\0\0"s,
       Paths{{"C:\\docs\\c.pdf", "C:\\docs\\a b.pdf", "C:\\docs\\b.p7m"}}},
      {true, true, u"C:\\\0a.pdf\0b.pdf\0\0"s, Paths{{"C:\\a.pdf", "C:\\b.pdf"}}},
      {true, true, u"\\\\server\\share\\dir\\\0\u00e8.pdf\0\0"s, Paths{{"\\\\server\\share\\dir\\\xc3\xa8.pdf"}}},
      {true, true, u"", std::nullopt},
      {true, false, u"C:\\docs\0a.pdf\0b.pdf\0\0"s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_utf8(c.buffer));
    FakeApi api;
    api.confirm = c.confirm;
    api.selection = c.buffer;
    EXPECT_EQ(w::make_backend(api)->open_file("", ".", {}, c.multiple), c.expected);
  }

  FakeApi api;
  auto backend = w::make_backend(api);
  api.selection = u"C:\\out\\report";  // typed without an extension
  // The name stays as typed despite the PDF filter, in line with the null default extension
  // checked above.
  EXPECT_EQ(backend->save_file("", ".", {{"PDF files", "*.pdf"}}), "C:\\out\\report");
  api.selection = u"";
  EXPECT_EQ(backend->save_file("", ".", {}), std::nullopt);
  api.selection = u"C:\\out\\report.pdf";
  // The buffer still holds a path, so the missing result has to come from the dialog's refusal.
  api.confirm = false;
  EXPECT_EQ(backend->save_file("", ".", {}), std::nullopt);
}

TEST(Win32FileDialogs, TheFolderBrowserStartsInTheFolderAndAlwaysReleasesItsItem) {
  // Only its address is used, as a recognisable item to release.
  int item = 0;
  struct Case {
    std::string name;
    void* chosen;
    bool has_path;
    std::u16string path;
    std::int32_t com;
    std::optional<std::string> expected;
    std::vector<std::string> tail;  // the calls after the browser's
  };
  // The value does not fit a positive 32-bit number; the cast makes it negative, which is how a
  // failing HRESULT looks.
  const std::int32_t changed_mode = static_cast<std::int32_t>(0x80010106u);  // RPC_E_CHANGED_MODE
  const std::vector<std::string> released{"SHGetPathFromIDListW", "CoTaskMemFree", "CoUninitialize"};
  // A chosen item is freed even when it yields no path. CoUninitialize has to balance each
  // successful start, and a result of 1 (S_FALSE) counts as success. After a failed start it must
  // not be called, yet the browser still works.
  const Case cases[] = {
      {"chosen", &item, true, u"C:\\Users\\me\\Folder", 0, "C:\\Users\\me\\Folder", released},
      {"cancelled", nullptr, true, u"", 0, std::nullopt, {"CoUninitialize"}},
      {"no file-system path", &item, false, u"", 0, std::nullopt, released},
      {"empty path", &item, true, u"", 0, std::nullopt, released},
      {"COM already initialised", &item, true, u"D:\\", 1, "D:\\", released},
      {"COM in another mode", &item, true, u"D:\\", changed_mode, "D:\\", {"SHGetPathFromIDListW", "CoTaskMemFree"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApi api;
    api.chosen_item = c.chosen;
    api.has_path = c.has_path;
    api.item_path = c.path;
    api.com = c.com;
    EXPECT_EQ(w::make_backend(api)->open_directory("", "."), c.expected);
    // These three calls open every case. 1127 is WM_USER + 103, the message that selects a folder
    // by its UTF-16 path, and 1 says that the parameter is a path and not an item list.
    std::vector<std::string> expected{"CoInitializeEx", "SHBrowseForFolderW",
                                      "SendMessageW 1127 1 " + utf16_to_utf8(cwd16())};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    // Comparing the whole log checks the order as well: path lookup, then release, then the end of
    // COM.
    EXPECT_EQ(api.log, expected);
    EXPECT_EQ(api.browse_title, u"Select Folder");
    EXPECT_EQ(api.browse_flags, w::BIF_RETURNONLYFSDIRS | w::BIF_NEWDIALOGSTYLE | w::BIF_EDITBOX);
    // 0x1 + 0x10 + 0x40, checked as a number so that the header's constants are tested too.
    EXPECT_EQ(api.browse_flags, 0x51u);
    EXPECT_TRUE(api.display_buffer_zeroed);
    EXPECT_EQ(api.callback_results, (std::vector<int>{0, 0}));
  }

  FakeApi api;
  api.chosen_item = &item;
  w::make_backend(api)->open_directory("Where to?", "/no/such");
  EXPECT_EQ(api.browse_title, u"Where to?");
  // Entry 2 is the message sent from the callback, after the COM start and the browser call. The
  // missing folder has become home by then.
  EXPECT_EQ(api.log.at(2), "SendMessageW 1127 1 /home/me");
}

TEST(Win32FileDialogs, TextCrossesBetweenUtf8AndUtf16) {
  // The last row lies outside the basic plane: four bytes in UTF-8 and a surrogate pair in UTF-16,
  // so pairs must be joined and split correctly.
  const std::pair<std::string, std::u16string> cases[] = {
      {"plain", u"plain"},
      {"\xc3\xa8\xe2\x82\xac", u"\u00e8\u20ac"},
      {"\xf0\x9f\x93\x84", u"\U0001F4C4"},
  };
  for (const auto& [utf8, utf16] : cases) {
    EXPECT_EQ(utf8_to_utf16(utf8), utf16);
    EXPECT_EQ(utf16_to_utf8(utf16), utf8);
  }
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape. The invalid byte becomes one replacement character and the text around it
  // survives.
  EXPECT_EQ(utf8_to_utf16("a\xff" "b"), u"a\uFFFDb");
  // The first two bytes of a three-byte character give one replacement character together, not one
  // each.
  EXPECT_EQ(utf8_to_utf16("\xe2\x82"), u"\uFFFD");
  // A surrogate without its partner has no UTF-8 form and becomes U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(utf16_to_utf8(u"a\xD800z"s), "a\xef\xbf\xbdz");
}

}  // namespace
