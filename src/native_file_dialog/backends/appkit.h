// The macOS backend: AppKit's open and save panels. Its AppKit calls go
// through Platform and Panel, so that everything above them also runs (and
// is tested) where macOS is not; system_platform() is the real one, in
// appkit.mm, built on Apple systems only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native_file_dialog/native_file_dialog.h"

namespace native_file_dialog::appkit {

// NSModalResponseOK: the panel was confirmed.
inline constexpr long kResponseOK = 1;

// One NSOpenPanel or NSSavePanel. Content types are UTType identifiers.
class Panel {
 public:
  virtual ~Panel() = default;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_directory(const std::string& path) = 0;  // setDirectoryURL: [NSURL fileURLWithPath:]
  virtual void set_allowed_content_types(const std::vector<std::string>& types) = 0;
  // Open panels only.
  virtual void set_can_choose_files(bool can) = 0;
  virtual void set_can_choose_directories(bool can) = 0;
  virtual void set_allows_multiple_selection(bool allows) = 0;
  virtual long run_modal() = 0;
  // The paths of the open panel's URLs (none when it has none), and of the save panel's URL.
  virtual std::optional<std::vector<std::string>> url_paths() = 0;
  virtual std::optional<std::string> url_path() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::unique_ptr<Panel> open_panel() = 0;
  virtual std::unique_ptr<Panel> save_panel() = 0;
  // [UTType typeWithFilenameExtension:]: the type's identifier, or none.
  virtual std::optional<std::string> type_with_filename_extension(const std::string& extension) = 0;
};

// The allowed content types of `filters`, in the order of the pairs and of
// their globs: each "*.EXT" adds the type of EXT when there is one, other
// globs add nothing. None when a glob is "*" or "*.*": a panel offers no
// choice among the filters, so an "all files" entry lifts the restriction.
std::optional<std::vector<std::string>> filter_to_ut_types(const FilterSpec& filters, Platform& platform);

// `platform` must outlive the backend.
std::unique_ptr<DialogBackend> make_backend(Platform& platform);

#ifdef __APPLE__
Platform& system_platform();
#endif

}  // namespace native_file_dialog::appkit
