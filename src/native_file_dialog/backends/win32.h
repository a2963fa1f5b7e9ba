// The Windows backend: the common dialogs of comdlg32 for opening and
// saving, the shell's folder browser for folders. Its Windows calls go
// through Api, so that everything above them also runs (and is tested)
// where Windows is not; system_api() is the real one, built on Windows only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "native_file_dialog/native_file_dialog.h"

namespace native_file_dialog::win32 {

// Characters of every path buffer (open and save results, the folder
// browser's display name and path).
inline constexpr std::size_t MAX_PATH_BUF = 32768;

// The Windows SDK's values.
inline constexpr std::uint32_t OFN_EXPLORER = 0x80000;
inline constexpr std::uint32_t OFN_PATHMUSTEXIST = 0x800;
inline constexpr std::uint32_t OFN_FILEMUSTEXIST = 0x1000;
inline constexpr std::uint32_t OFN_ALLOWMULTISELECT = 0x200;
inline constexpr std::uint32_t OFN_OVERWRITEPROMPT = 0x2;
inline constexpr std::uint32_t OFN_NOCHANGEDIR = 0x8;
inline constexpr unsigned BIF_RETURNONLYFSDIRS = 0x1;
inline constexpr unsigned BIF_NEWDIALOGSTYLE = 0x40;
inline constexpr unsigned BIF_EDITBOX = 0x10;
inline constexpr unsigned BFFM_INITIALIZED = 1;
inline constexpr unsigned BFFM_SETSELECTION = 0x467;  // BFFM_SETSELECTIONW

// The fields of OPENFILENAMEW that the backend fills, named as in the SDK;
// every other field of the real structure is zero, and its lStructSize is
// the size of the whole structure.
struct OpenFileName {
  void* hwndOwner = nullptr;
  const char16_t* lpstrFilter = nullptr;
  std::uint32_t nFilterIndex = 0;
  char16_t* lpstrFile = nullptr;
  std::uint32_t nMaxFile = 0;
  const char16_t* lpstrInitialDir = nullptr;
  const char16_t* lpstrTitle = nullptr;
  std::uint32_t Flags = 0;
  const char16_t* lpstrDefExt = nullptr;
};

// The fields of BROWSEINFOW that the backend fills (pidlRoot is null).
struct BrowseInfo {
  void* hwndOwner = nullptr;
  char16_t* pszDisplayName = nullptr;
  const char16_t* lpszTitle = nullptr;
  unsigned ulFlags = 0;
  // The browser's callback (lpfn): the browser window and the message.
  std::function<int(void* hwnd, unsigned message)> callback;
};

// The Windows calls the backend makes.
class Api {
 public:
  virtual ~Api() = default;
  virtual bool get_open_file_name(const OpenFileName& ofn) = 0;  // GetOpenFileNameW
  virtual bool get_save_file_name(const OpenFileName& ofn) = 0;  // GetSaveFileNameW
  virtual void* browse_for_folder(const BrowseInfo& info) = 0;   // SHBrowseForFolderW: an item list or null
  virtual bool path_from_id_list(void* item_list, char16_t* path) = 0;  // SHGetPathFromIDListW
  virtual void co_task_mem_free(void* p) = 0;                            // CoTaskMemFree
  virtual void send_message(void* hwnd, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) = 0;
  // CoInitializeEx for a single-threaded apartment, and its undoing.
  virtual std::int32_t co_initialize() = 0;
  virtual void co_uninitialize() = 0;
  // The user's home folder ("~" expanded); empty when unknown.
  virtual std::u16string home_folder() = 0;
};

// The filter string: NUL-terminated description and glob texts (globs
// joined by ";"), ending in one more NUL; "All files" "*.*" when empty.
std::u16string filter_string(const FilterSpec& filters);
// The start folder: initialdir ("." when empty) made absolute when it is a
// folder, else the home folder, else ".".
std::u16string resolve_dir(std::string_view initialdir, Api& api);
// The paths of a multiple-selection buffer: one full path, or a folder
// followed by names in it. None when the buffer is empty.
std::optional<std::vector<std::string>> split_selection(std::u16string_view buffer);

// `api` must outlive the backend.
std::unique_ptr<DialogBackend> make_backend(Api& api);

#ifdef _WIN32
Api& system_api();
#endif

}  // namespace native_file_dialog::win32
