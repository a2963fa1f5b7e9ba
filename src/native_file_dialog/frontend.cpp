/*
 * Chooses the dialog backend for a request and passes the request on to it. A public call goes to
 * its namesake in detail with the one process-wide Frontend, which resolves the backend, by
 * explicit override or by platform and desktop, and then calls it. Backends are created on first
 * use and kept in the Frontend, so later requests share them. The initial folder is turned into
 * UTF-8 text on the way, and the backend's answer is returned unchanged.
 */
#include "native_file_dialog/frontend.h"

#include <algorithm>
#include <cstdlib>

#if defined(_WIN32)
#include "native_file_dialog/backends/tk.h"
#include "native_file_dialog/backends/win32.h"
#elif defined(__APPLE__)
#include "native_file_dialog/backends/appkit.h"
#include "native_file_dialog/backends/tk.h"
#else
#include "native_file_dialog/backends/helper.h"
#endif
#include "text/ascii.h"

namespace native_file_dialog {

namespace detail {

namespace {

// Ignores ASCII case, so "kde" in the environment matches "KDE" in the lists.
bool any_of_names(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return text::iequals_ascii(name, n); });
}

}  // namespace

std::string_view platform_name(Platform platform) {
  switch (platform) {
    case Platform::windows:
      return "win32";
    case Platform::linux_desktop:
      return "linux";
    case Platform::macos:
      return "darwin";
  }
  return {};
}

Platform running_platform() {
#if defined(_WIN32)
  return Platform::windows;
#elif defined(__APPLE__)
  return Platform::macos;
#else
  return Platform::linux_desktop;
#endif
}

// Which names exist depends on the system the program is built for; "win32" is known on Windows
// alone, for instance. LoadError is also the signal that lets get_backend try its next candidate.
std::unique_ptr<DialogBackend> load_backend(std::string_view name) {
#if defined(_WIN32)
  if (name == "win32") return win32::make_backend(win32::system_api());
  if (name == "tk") return make_tk_backend();
#elif defined(__APPLE__)
  if (name == "appkit") return appkit::make_backend(appkit::system_platform());
  if (name == "tk") return make_tk_backend();
#else
  return load_linux_backend(name, helper_dir());
#endif
  throw LoadError("No file dialog backend " + std::string(name));
}

// The first recognised entry of the colon-separated list decides. "ubuntu:GNOME" passes over
// "ubuntu" and returns gtk, qt, tk; "X-Cinnamon" is compared as "Cinnamon". Empty or unrecognised
// text leaves tk alone. The returned views refer to string literals, so they may outlive the
// argument.
std::vector<std::string_view> linux_backend_order(std::string_view current_desktop) {
  std::string_view rest = current_desktop;
  while (true) {
    // Without a further colon, find gives npos and substr takes the whole rest, so the last entry
    // is examined before the loop ends.
    std::size_t colon = rest.find(':');
    std::string_view desktop = rest.substr(0, colon);
    // Desktops that the freedesktop.org list does not register carry "X-".
    if (desktop.size() > 2 && text::iequals_ascii(desktop.substr(0, 2), "X-")) desktop.remove_prefix(2);
    if (any_of_names(desktop, {"KDE", "LXQt", "Deepin"})) return {"qt", "gtk", "tk"};
    if (any_of_names(desktop, {"GNOME", "XFCE", "Cinnamon", "MATE", "Unity", "Budgie", "Pantheon", "LXDE"})) {
      return {"gtk", "qt", "tk"};
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {"tk"};
}

Frontend::Frontend(Platform platform, BackendLoader loader) : platform_(platform), loader_(std::move(loader)) {}

// The loader runs before anything is stored, so when it throws, the next request for that name
// tries again. Returned references stay valid as long as the Frontend, because entries are never
// removed and the map holds pointers to the backends.
DialogBackend& Frontend::load(std::string_view name) {
  auto it = loaded_.find(name);
  if (it != loaded_.end()) return *it->second;
  std::unique_ptr<DialogBackend> backend = loader_(name);
  return *loaded_.emplace(std::string(name), std::move(backend)).first->second;
}

// Settles the default once: after a success, later calls return the same backend and no longer
// look at XDG_CURRENT_DESKTOP. If loading fails, nothing is remembered and the next call starts
// afresh.
DialogBackend& Frontend::get_backend() {
  if (remembered_) return *remembered_;
  switch (platform_) {
    case Platform::windows:
      remembered_ = &load("win32");
      break;
    case Platform::macos:
      remembered_ = &load("appkit");
      break;
    case Platform::linux_desktop: {
      const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
      std::vector<std::string_view> order = linux_backend_order(desktop ? desktop : "");
      // Stops at the first backend that loads. Only LoadError leads to the next candidate; other
      // exceptions leave at once. The order is never empty, so the loop ends with a remembered
      // backend or a throw.
      for (std::size_t i = 0; i < order.size() && !remembered_; ++i) {
        try {
          remembered_ = &load(order[i]);
        } catch (const LoadError&) {
          // The choice moves on; the last one's failure is the caller's.
          if (i + 1 == order.size()) throw;
        }
      }
      break;
    }
  }
  return *remembered_;
}

// An override applies to this request alone: it goes through load and leaves the remembered
// default as it was. The check comes before loading, so a refused name raises std::runtime_error
// without reaching the loader. Tk passes on every platform, the GTK and Qt choices on Linux only.
DialogBackend& Frontend::resolve_backend(std::optional<Backend> override) {
  if (!override) return get_backend();
  std::string_view name = backend_name(*override);
  bool accepted = *override == Backend::tk ||
                  (platform_ == Platform::linux_desktop &&
                   (*override == Backend::gtk || *override == Backend::gtk3 || *override == Backend::qt));
  if (!accepted) {
    throw std::runtime_error("Invalid Backend " + std::string(name) + " for platform " +
                             std::string(platform_name(platform_)));
  }
  return load(name);
}

// Built on the first call and kept until the program ends, which keeps backend references valid
// between requests.
Frontend& frontend() {
  static Frontend instance(running_platform(), load_backend);
  return instance;
}

// u8string gives UTF-8 on every platform, whereas string() on Windows would use the narrow code
// page. Its char8_t units are copied one by one because the two string types don't convert.
std::string path_text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

namespace {

std::string folder_or_current(const std::filesystem::path& initialdir) {
  // An empty path means the current folder, so backends receive "." rather than empty text.
  std::string text = path_text(initialdir);
  return text.empty() ? "." : text;
}

}  // namespace

std::optional<std::vector<std::string>> open_file(Frontend& frontend, const OpenFileArgs& args) {
  DialogBackend& backend = frontend.resolve_backend(args.backend);
  return backend.open_file(args.title, folder_or_current(args.initialdir), args.filters, args.multiple);
}

std::optional<std::string> save_file(Frontend& frontend, const SaveFileArgs& args) {
  DialogBackend& backend = frontend.resolve_backend(args.backend);
  return backend.save_file(args.title, folder_or_current(args.initialdir), args.filters);
}

std::optional<std::string> open_directory(Frontend& frontend, const OpenDirectoryArgs& args) {
  DialogBackend& backend = frontend.resolve_backend(args.backend);
  return backend.open_directory(args.title, folder_or_current(args.initialdir));
}

}  // namespace detail

// These texts are also the keys under which backends are loaded and kept, so gtk and gtk3 count as
// two separate entries.
std::string_view backend_name(Backend backend) {
  switch (backend) {
    case Backend::tk:
      return "tk";
    case Backend::qt:
      return "qt";
    case Backend::gtk:
      return "gtk";
    case Backend::gtk3:
      return "gtk3";
    case Backend::appkit:
      return "appkit";
  }
  return {};
}

std::optional<std::vector<std::string>> open_file(const OpenFileArgs& args) {
  return detail::open_file(detail::frontend(), args);
}

std::optional<std::string> save_file(const SaveFileArgs& args) { return detail::save_file(detail::frontend(), args); }

std::optional<std::string> open_directory(const OpenDirectoryArgs& args) {
  return detail::open_directory(detail::frontend(), args);
}

DialogBackend& get_backend() { return detail::frontend().get_backend(); }

DialogBackend& resolve_backend(std::optional<Backend> override) { return detail::frontend().resolve_backend(override); }

}  // namespace native_file_dialog
