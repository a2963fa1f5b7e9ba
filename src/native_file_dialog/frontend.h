// The front end's parts, open to tests: the choice of backend for a
// platform, with the loading of backends handed in.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "native_file_dialog/native_file_dialog.h"

namespace native_file_dialog::detail {

enum class Platform { windows, linux_desktop, macos };
// "win32", "linux" or "darwin": the name in refusal messages.
std::string_view platform_name(Platform platform);
Platform running_platform();

// Builds the backend of that name ("win32", "tk", "gtk", ...) or throws
// LoadError.
using BackendLoader = std::function<std::unique_ptr<DialogBackend>(std::string_view name)>;
// The process's loader: the backends built into this program.
std::unique_ptr<DialogBackend> load_backend(std::string_view name);

// The backends to try on Linux, in order, for XDG_CURRENT_DESKTOP.
std::vector<std::string_view> linux_backend_order(std::string_view current_desktop);

class Frontend {
 public:
  Frontend(Platform platform, BackendLoader loader);

  DialogBackend& get_backend();
  DialogBackend& resolve_backend(std::optional<Backend> override);

 private:
  // Each backend is loaded once; a failed load leaves nothing behind.
  DialogBackend& load(std::string_view name);

  Platform platform_;
  BackendLoader loader_;
  std::map<std::string, std::unique_ptr<DialogBackend>, std::less<>> loaded_;
  DialogBackend* remembered_ = nullptr;
};

// The process's front end.
Frontend& frontend();

std::optional<std::vector<std::string>> open_file(Frontend& frontend, const OpenFileArgs& args);
std::optional<std::string> save_file(Frontend& frontend, const SaveFileArgs& args);
std::optional<std::string> open_directory(Frontend& frontend, const OpenDirectoryArgs& args);

// A path as UTF-8 text.
std::string path_text(const std::filesystem::path& path);

}  // namespace native_file_dialog::detail
