/*
 * Builds paths to data by appending a dotted package name, one folder per part, and then the
 * resource name to an installation root. Both path functions get that root from
 * installation_root(), which prefers the override guarded by a mutex and otherwise uses a root
 * worked out once per process.
 */
#include "quervel/utils/resource_loader.h"

#include <mutex>
#include <optional>

namespace quervel {
namespace {

std::mutex g_root_mutex;
std::optional<std::filesystem::path> g_root_override;

std::filesystem::path root_from_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path().parent_path();
}

}  // namespace

std::filesystem::path installation_root() {
  {
    std::lock_guard lock(g_root_mutex);
    if (g_root_override) return *g_root_override;
  }
  // Worked out on the first call that finds no override and then kept, so a later change of the
  // current folder does not move it.
  static const std::filesystem::path root = root_from_executable();
  return root;
}

void set_installation_root_for_testing(std::filesystem::path root) {
  std::lock_guard lock(g_root_mutex);
  g_root_override = std::move(root);
}

std::string get_package_resource_path(std::string_view package_name,
                                      std::string_view resource_name) {
  std::filesystem::path p = installation_root();
  std::size_t start = 0;
  while (true) {
    std::size_t dot = package_name.find('.', start);
    // "quervel.resources" gives "quervel" (start 0, dot 7), then "resources" from 8: dot is npos
    // there, so substr runs to the end.
    p /= std::string(package_name.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!resource_name.empty()) p /= std::string(resource_name);
  return p.string();
}

std::string get_resource_path(std::string_view resource_name) {
  return get_package_resource_path("quervel.resources", resource_name);
}

}  // namespace quervel
