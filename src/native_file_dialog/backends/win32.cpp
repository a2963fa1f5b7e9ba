/*
 * Shows the Windows common file dialogs and the folder browser through Api, converting texts to
 * UTF-16 on the way in and paths to UTF-8 on the way out. Open and save share FileDialogCall,
 * which owns the memory that the system structure points to and whose buffer receives the answer.
 * The folder browser instead returns an item list, which is turned into a path and then freed. A
 * call that reports failure or cancellation, or leaves an empty answer, gives nullopt.
 */
#include "native_file_dialog/backends/win32.h"

#include <filesystem>

#include "native_file_dialog/backends/utf16.h"
#include "native_file_dialog/helper_protocol.h"

namespace native_file_dialog::win32 {

using detail::utf16_to_utf8;
using detail::utf8_to_utf16;

namespace {

// Without a NUL, find gives npos and the whole buffer is taken.
std::u16string_view up_to_nul(std::u16string_view buffer) { return buffer.substr(0, buffer.find(u'\0')); }

std::optional<std::string> text_or_none(std::u16string_view buffer) {
  std::u16string_view text = up_to_nul(buffer);
  if (text.empty()) return std::nullopt;
  return utf16_to_utf8(text);
}

// One call of an open or save dialog: the structure and the texts and
// buffer that it points to.
class FileDialogCall {
 public:
  // The structure points into the strings held beside it, so they are built first and the object
  // is not copied. A copy's pointers would still lead to the first object's texts.
  FileDialogCall(Api& api, std::string_view title, std::string_view initialdir, const FilterSpec& filters,
                 std::uint32_t flags)
      : filter_(filter_string(filters)),
        dir_(resolve_dir(initialdir, api)),
        title_(utf8_to_utf16(title)),
        buffer_(MAX_PATH_BUF, u'\0') {
    ofn_.hwndOwner = nullptr;
    ofn_.lpstrFilter = filter_.c_str();
    ofn_.nFilterIndex = 1;
    // The dialog writes its answer here, and buffer() reads it afterwards. The NUL fill makes an
    // untouched buffer read as no answer.
    ofn_.lpstrFile = buffer_.data();
    ofn_.nMaxFile = static_cast<std::uint32_t>(MAX_PATH_BUF);
    ofn_.lpstrInitialDir = dir_.c_str();
    ofn_.lpstrTitle = title_.empty() ? nullptr : title_.c_str();
    ofn_.Flags = flags;
    ofn_.lpstrDefExt = nullptr;  // a typed name comes back as typed
  }
  FileDialogCall(const FileDialogCall&) = delete;
  FileDialogCall& operator=(const FileDialogCall&) = delete;

  const OpenFileName& ofn() const { return ofn_; }
  std::u16string_view buffer() const { return buffer_; }

 private:
  std::u16string filter_;
  std::u16string dir_;
  std::u16string title_;
  std::u16string buffer_;
  OpenFileName ofn_;
};

// The new-style folder browser wants COM on its thread; an initialisation
// that succeeded (also "already initialised") is undone afterwards.
class ComScope {
 public:
  // A negative result is a failure, for instance a thread already initialised in another mode. It
  // must not be balanced by an uninitialise, and the browser is still tried.
  explicit ComScope(Api& api) : api_(api), owned_(api.co_initialize() >= 0) {}
  ~ComScope() {
    if (owned_) api_.co_uninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  Api& api_;
  bool owned_;
};

// Owns the item list that the folder browser returned and gives it back to the COM allocator, also
// when no path can be made from it.
class ItemList {
 public:
  ItemList(Api& api, void* list) : api_(api), list_(list) {}
  ~ItemList() { api_.co_task_mem_free(list_); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  void* get() const { return list_; }

 private:
  Api& api_;
  void* list_;
};

class Win32Backend final : public DialogBackend {
 public:
  explicit Win32Backend(Api& api) : api_(api) {}

  std::string_view name() const override { return "win32"; }

  std::optional<std::vector<std::string>> open_file(const std::string& title, const std::string& initialdir,
                                                    const FilterSpec& filters, bool multiple) override {
    // OFN_EXPLORER makes a multiple selection come back separated by NULs, which split_selection
    // depends on. OFN_NOCHANGEDIR keeps the dialog from moving the process's current folder,
    // against which resolve_dir reads relative paths.
    std::uint32_t flags = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;
    if (multiple) flags |= OFN_ALLOWMULTISELECT;
    std::string_view fallback = multiple ? "Choose one or more files" : "Choose a file";
    FileDialogCall call(api_, title.empty() ? fallback : title, initialdir, filters, flags);
    if (!api_.get_open_file_name(call.ofn())) return std::nullopt;
    if (multiple) return split_selection(call.buffer());
    std::optional<std::string> path = text_or_none(call.buffer());
    if (!path) return std::nullopt;
    return std::vector<std::string>{*path};
  }

  std::optional<std::string> save_file(const std::string& title, const std::string& initialdir,
                                       const FilterSpec& filters) override {
    std::uint32_t flags = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT | OFN_NOCHANGEDIR;
    FileDialogCall call(api_, title.empty() ? std::string_view("Save file") : title, initialdir, filters, flags);
    if (!api_.get_save_file_name(call.ofn())) return std::nullopt;
    return text_or_none(call.buffer());
  }

  std::optional<std::string> open_directory(const std::string& title, const std::string& initialdir) override {
    // Declared first so that it is destroyed last: the item list is freed while COM is still
    // initialised.
    ComScope com(api_);
    const std::u16string start = resolve_dir(initialdir, api_);
    std::u16string display(MAX_PATH_BUF, u'\0');
    const std::u16string heading = utf8_to_utf16(title.empty() ? std::string_view("Select Folder") : title);
    BrowseInfo info;
    info.hwndOwner = nullptr;
    info.pszDisplayName = display.data();
    info.lpszTitle = heading.c_str();
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_EDITBOX;
    // Opens the browser with the start folder selected (wParam 1: a path, not an item list).
    info.callback = [this, &start](void* hwnd, unsigned message) {
      // This message says that the browser's window is ready, and a selection can be set only from
      // then on. `start` is captured by reference and outlives the call that shows the browser.
      if (message == BFFM_INITIALIZED) {
        api_.send_message(hwnd, BFFM_SETSELECTION, 1, reinterpret_cast<std::intptr_t>(start.c_str()));
      }
      return 0;
    };
    void* chosen = api_.browse_for_folder(info);
    if (!chosen) return std::nullopt;
    ItemList list(api_, chosen);
    std::u16string path(MAX_PATH_BUF, u'\0');
    if (!api_.path_from_id_list(list.get(), path.data())) return std::nullopt;
    return text_or_none(path);
  }

 private:
  Api& api_;
};

}  // namespace

// Builds the list as pairs of NUL-ended texts: ("Images", "*.png *.jpg") becomes Images, NUL,
// *.png;*.jpg, NUL, and one more NUL. Windows wants semicolons between the patterns of one entry.
std::u16string filter_string(const FilterSpec& filters) {
  std::u16string out;
  auto add = [&out](std::u16string_view text) {
    out += text;
    out += u'\0';
  };
  if (filters.empty()) {
    add(u"All files");
    add(u"*.*");
  }
  for (const auto& [description, pattern] : filters) {
    add(utf8_to_utf16(description));
    std::string globs;
    for (const std::string& glob : helper_protocol::split_globs(pattern)) {
      if (!globs.empty()) globs += ';';
      globs += glob;
    }
    add(utf8_to_utf16(globs));
  }
  // An empty text marks the end of the list. The NULs inside are part of the string's length, so
  // callers must not measure it as a C string.
  out += u'\0';
  return out;
}

// Gives the dialog an absolute folder that exists: the requested one, or the current folder when
// none was given. If that is not a directory, the home folder is used, and "." when there is no
// home folder either.
std::u16string resolve_dir(std::string_view initialdir, Api& api) {
  std::filesystem::path folder(utf8_to_utf16(initialdir.empty() ? std::string_view(".") : initialdir));
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec).lexically_normal();
  // "C:\dir\." normalises to "C:\dir\": the folder is "C:\dir" (a root keeps its separator).
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  // `ec` still holds the outcome of absolute() here, so a failed conversion goes straight to the
  // home folder.
  if (!ec && std::filesystem::is_directory(absolute, ec)) return absolute.u16string();
  std::u16string home = api.home_folder();
  return home.empty() ? u"." : home;
}

// One piece is a complete path. With more, the first is the folder and the rest are names in it:
// C:\dir, a.txt and b.txt give C:\dir\a.txt and C:\dir\b.txt.
std::optional<std::vector<std::string>> split_selection(std::u16string_view buffer) {
  std::vector<std::u16string_view> pieces;
  std::size_t start = 0;
  while (start < buffer.size()) {
    std::size_t end = buffer.find(u'\0', start);
    if (end == std::u16string_view::npos) end = buffer.size();
    // Skips the empty pieces between neighbouring NULs, which covers the unused rest of the
    // buffer.
    if (end > start) pieces.push_back(buffer.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.empty()) return std::nullopt;
  if (pieces.size() == 1) return std::vector<std::string>{utf16_to_utf8(pieces[0])};
  std::u16string folder(pieces[0]);
  if (folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < pieces.size(); ++i) paths.push_back(utf16_to_utf8(folder + std::u16string(pieces[i])));
  return paths;
}

// The backend keeps a reference, so `api` must outlive it.
std::unique_ptr<DialogBackend> make_backend(Api& api) { return std::make_unique<Win32Backend>(api); }

}  // namespace native_file_dialog::win32
