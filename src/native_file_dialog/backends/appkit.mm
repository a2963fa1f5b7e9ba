// The AppKit calls of the macOS backend (built on Apple systems only, with
// ARC).
#import <AppKit/AppKit.h>
#import <UniformTypeIdentifiers/UniformTypeIdentifiers.h>

#include "native_file_dialog/backends/appkit.h"

namespace native_file_dialog::appkit {

namespace {

NSString* ns_text(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()]; }

std::string path_of(NSURL* url) {
  NSString* path = [url path];
  return path ? std::string([path UTF8String]) : std::string();
}

class SystemPanel final : public Panel {
 public:
  explicit SystemPanel(NSSavePanel* panel) : panel_(panel) {}

  void set_title(const std::string& title) override { [panel_ setTitle:ns_text(title)]; }
  void set_directory(const std::string& path) override {
    [panel_ setDirectoryURL:[NSURL fileURLWithPath:ns_text(path)]];
  }
  void set_allowed_content_types(const std::vector<std::string>& types) override {
    NSMutableArray<UTType*>* list = [NSMutableArray array];
    for (const std::string& identifier : types) {
      if (UTType* type = [UTType typeWithIdentifier:ns_text(identifier)]) [list addObject:type];
    }
    [panel_ setAllowedContentTypes:list];
  }
  void set_can_choose_files(bool can) override { [open_panel() setCanChooseFiles:can]; }
  void set_can_choose_directories(bool can) override { [open_panel() setCanChooseDirectories:can]; }
  void set_allows_multiple_selection(bool allows) override { [open_panel() setAllowsMultipleSelection:allows]; }
  long run_modal() override { return static_cast<long>([panel_ runModal]); }
  std::optional<std::vector<std::string>> url_paths() override {
    NSArray<NSURL*>* urls = [open_panel() URLs];
    if (!urls) return std::nullopt;
    std::vector<std::string> paths;
    for (NSURL* url in urls) paths.push_back(path_of(url));
    return paths;
  }
  std::optional<std::string> url_path() override {
    NSURL* url = [panel_ URL];
    if (!url) return std::nullopt;
    return path_of(url);
  }

 private:
  NSOpenPanel* open_panel() const { return static_cast<NSOpenPanel*>(panel_); }
  NSSavePanel* panel_;
};

class SystemPlatform final : public Platform {
 public:
  std::unique_ptr<Panel> open_panel() override { return std::make_unique<SystemPanel>([NSOpenPanel openPanel]); }
  std::unique_ptr<Panel> save_panel() override { return std::make_unique<SystemPanel>([NSSavePanel savePanel]); }
  std::optional<std::string> type_with_filename_extension(const std::string& extension) override {
    UTType* type = [UTType typeWithFilenameExtension:ns_text(extension)];
    if (!type) return std::nullopt;
    return std::string([[type identifier] UTF8String]);
  }
};

}  // namespace

Platform& system_platform() {
  static SystemPlatform platform;
  return platform;
}

}  // namespace native_file_dialog::appkit
