// Paths of the program's read-only data.
//
// Installation layout, the same in the build tree and after `cmake --install`:
//   <root>/bin/quervel                      the executable (the file-dialog
//                                           helper programs beside it)
//   <root>/quervel/resources/...            read-only data
//   <root>/quervel/locales/<lang>/LC_MESSAGES/quervel.mo
// The root is the folder above the executable's own folder (the current
// folder when the executable's location cannot be read).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quervel {

// The folder that holds the package folder "quervel".
std::filesystem::path installation_root();
// Points the installation root elsewhere (tests only).
void set_installation_root_for_testing(std::filesystem::path root);

// The path of `resource_name` inside the folder of the dotted package
// `package_name`, or the folder itself for an empty name. Whether it exists
// is not checked.
std::string get_package_resource_path(std::string_view package_name,
                                      std::string_view resource_name = "");
// get_package_resource_path("quervel.resources", resource_name).
std::string get_resource_path(std::string_view resource_name);

}  // namespace quervel
