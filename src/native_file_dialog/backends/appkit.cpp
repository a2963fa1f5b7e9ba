/*
 * Runs AppKit panels for the three dialog calls: a panel is taken from the Platform, configured,
 * run modally, and then asked for its paths. A response other than OK gives nullopt, as does an
 * open panel that reports no paths. File filters are first reduced to one flat list of content
 * types, since the panel takes a single restriction instead of named choices. The panel belongs to
 * the call that made it, while the Platform is only borrowed.
 */
#include "native_file_dialog/backends/appkit.h"

#include "native_file_dialog/helper_protocol.h"

namespace native_file_dialog::appkit {

namespace {

// An empty title or folder is not passed on, which leaves the panel's own default. `filters` is
// null for the folder dialog, where file types do not apply.
void set_common(Panel& panel, Platform& platform, const std::string& title, const std::string& initialdir,
                const FilterSpec* filters) {
  if (!title.empty()) panel.set_title(title);
  if (!initialdir.empty()) panel.set_directory(initialdir);
  if (filters && !filters->empty()) {
    // Set also when no glob gave a type (an empty list).
    if (auto types = filter_to_ut_types(*filters, platform)) panel.set_allowed_content_types(*types);
  }
}

class AppKitBackend final : public DialogBackend {
 public:
  explicit AppKitBackend(Platform& platform) : platform_(platform) {}

  std::string_view name() const override { return "appkit"; }

  std::optional<std::vector<std::string>> open_file(const std::string& title, const std::string& initialdir,
                                                    const FilterSpec& filters, bool multiple) override {
    std::unique_ptr<Panel> panel = platform_.open_panel();
    panel->set_can_choose_files(true);
    panel->set_can_choose_directories(false);
    panel->set_allows_multiple_selection(multiple);
    set_common(*panel, platform_, title, initialdir, &filters);
    if (panel->run_modal() != kResponseOK) return std::nullopt;
    std::optional<std::vector<std::string>> paths = panel->url_paths();
    if (!paths || paths->empty()) return std::nullopt;
    // The list is known to be non-empty here, so resize can only shorten it and never adds an
    // empty path.
    if (!multiple) paths->resize(1);
    return paths;
  }

  std::optional<std::string> save_file(const std::string& title, const std::string& initialdir,
                                       const FilterSpec& filters) override {
    std::unique_ptr<Panel> panel = platform_.save_panel();
    set_common(*panel, platform_, title, initialdir, &filters);
    if (panel->run_modal() != kResponseOK) return std::nullopt;
    return panel->url_path();
  }

  std::optional<std::string> open_directory(const std::string& title, const std::string& initialdir) override {
    std::unique_ptr<Panel> panel = platform_.open_panel();
    panel->set_can_choose_files(false);
    panel->set_can_choose_directories(true);
    panel->set_allows_multiple_selection(false);
    set_common(*panel, platform_, title, initialdir, nullptr);
    if (panel->run_modal() != kResponseOK) return std::nullopt;
    std::optional<std::vector<std::string>> paths = panel->url_paths();
    if (!paths || paths->empty()) return std::nullopt;
    return paths->front();
  }

 private:
  Platform& platform_;
};

}  // namespace

std::optional<std::vector<std::string>> filter_to_ut_types(const FilterSpec& filters, Platform& platform) {
  std::vector<std::string> types;
  // Descriptions are dropped. ("Images", "*.png *.jpg") followed by ("Text", "*.txt") looks up
  // png, jpg and txt in that order, and a type found twice stays in the list twice.
  for (const auto& [description, pattern] : filters) {
    for (const std::string& glob : helper_protocol::split_globs(pattern)) {
      if (glob == "*" || glob == "*.*") return std::nullopt;
      // Only the "*." prefix is tested: "*.tar.gz" looks up "tar.gz", while "README" and "a*.txt"
      // are passed over.
      if (glob.size() < 2 || glob.compare(0, 2, "*.") != 0) continue;
      if (auto type = platform.type_with_filename_extension(glob.substr(2))) types.push_back(*type);
    }
  }
  return types;
}

std::unique_ptr<DialogBackend> make_backend(Platform& platform) { return std::make_unique<AppKitBackend>(platform); }

}  // namespace native_file_dialog::appkit
