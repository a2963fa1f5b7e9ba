// The Windows calls of the Windows backend (built on Windows only).
#ifdef _WIN32

// Before the SDK's headers, whose macros carry the names of its constants.
#include "native_file_dialog/backends/win32.h"

#include <windows.h>
// After windows.h:
#include <commdlg.h>
#include <objbase.h>
#include <shlobj.h>

#include <cwchar>

namespace native_file_dialog::win32 {

namespace {

// The pointer casts below turn char16_t text into wchar_t text in place, which works only while
// both units have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

const wchar_t* wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
wchar_t* wide(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }

// Starts from a zeroed structure, so fields without a counterpart in OpenFileName stay zero.
// Pointers are passed on, not copied: the strings and the result buffer must stay alive until the
// dialog call returns.
OPENFILENAMEW to_native(const OpenFileName& o) {
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(OPENFILENAMEW);
  ofn.hwndOwner = static_cast<HWND>(o.hwndOwner);
  ofn.lpstrFilter = wide(o.lpstrFilter);
  ofn.nFilterIndex = o.nFilterIndex;
  ofn.lpstrFile = wide(o.lpstrFile);
  ofn.nMaxFile = o.nMaxFile;
  ofn.lpstrInitialDir = wide(o.lpstrInitialDir);
  ofn.lpstrTitle = wide(o.lpstrTitle);
  ofn.Flags = o.Flags;
  ofn.lpstrDefExt = wide(o.lpstrDefExt);
  return ofn;
}

// No C++ exception may cross the shell's frames.
int CALLBACK browse_callback(HWND hwnd, UINT message, LPARAM, LPARAM data) {
  // The data argument is the lParam set in browse_for_folder, the address of the caller's
  // callback. It stays valid because SHBrowseForFolderW returns only after the dialog has closed.
  // An empty callback answers 0.
  try {
    const auto& callback = *reinterpret_cast<const std::function<int(void*, unsigned)>*>(data);
    return callback ? callback(hwnd, message) : 0;
  } catch (...) {
    return 0;
  }
}

std::u16string env(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (!value) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(value), std::wcslen(value));
}

class SystemApi final : public Api {
 public:
  // The dialog writes the chosen path straight into the caller's lpstrFile buffer; other changes
  // it makes stay in the local copy. False covers a cancelled dialog as well as a failed one.
  bool get_open_file_name(const OpenFileName& o) override {
    OPENFILENAMEW ofn = to_native(o);
    return GetOpenFileNameW(&ofn) != FALSE;
  }
  bool get_save_file_name(const OpenFileName& o) override {
    OPENFILENAMEW ofn = to_native(o);
    return GetSaveFileNameW(&ofn) != FALSE;
  }
  void* browse_for_folder(const BrowseInfo& b) override {
    BROWSEINFOW info{};
    info.hwndOwner = static_cast<HWND>(b.hwndOwner);
    info.pidlRoot = nullptr;
    info.pszDisplayName = wide(b.pszDisplayName);
    info.lpszTitle = wide(b.lpszTitle);
    info.ulFlags = b.ulFlags;
    info.lpfn = browse_callback;
    info.lParam = reinterpret_cast<LPARAM>(&b.callback);
    // The caller owns the returned item list and releases it with co_task_mem_free.
    return SHBrowseForFolderW(&info);
  }
  // The call takes no buffer size, so path needs room for at least MAX_PATH characters. False
  // means that the item has no place in the file system.
  bool path_from_id_list(void* item_list, char16_t* path) override {
    return SHGetPathFromIDListW(static_cast<PCIDLIST_ABSOLUTE>(item_list), wide(path)) != FALSE;
  }
  void co_task_mem_free(void* p) override { CoTaskMemFree(p); }
  void send_message(void* hwnd, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) override {
    SendMessageW(static_cast<HWND>(hwnd), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam));
  }
  std::int32_t co_initialize() override { return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void co_uninitialize() override { CoUninitialize(); }
  std::u16string home_folder() override {
    std::u16string home = env(L"USERPROFILE");
    // HOMEDRIVE and HOMEPATH are the second choice and are joined as text: "C:" and "\Users\me"
    // give "C:\Users\me". Without HOMEPATH the result stays empty, since a drive alone is no home
    // folder.
    if (home.empty()) {
      std::u16string path = env(L"HOMEPATH");
      if (!path.empty()) home = env(L"HOMEDRIVE") + path;
    }
    return home;
  }
};

}  // namespace

Api& system_api() {
  static SystemApi api;
  return api;
}

}  // namespace native_file_dialog::win32

#endif  // _WIN32
