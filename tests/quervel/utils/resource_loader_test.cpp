/*
 * Compares the resource path builders with paths joined by hand under the installation root, then
 * looks for real files through them. The first test touches no resource file; the second needs the
 * build tree to hold the resources and the compiled Italian catalogue.
 */
#include "quervel/utils/resource_loader.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quervel {
namespace {

namespace fs = std::filesystem;

TEST(ResourcePaths, AreBuiltUnderTheInstallationRootWithoutTesting) {
  fs::path root = installation_root();
  // An empty name gives the directory itself, without a trailing separator, which would make the
  // two paths unequal.
  EXPECT_EQ(fs::path(get_resource_path("")), root / "quervel" / "resources");
  EXPECT_EQ(fs::path(get_resource_path("themes/teal.json")),
            root / "quervel" / "resources" / "themes" / "teal.json");
  // A missing file still gets its path: finding out that it is absent is left to the caller.
  EXPECT_EQ(fs::path(get_resource_path("no/such/file.png")),
            root / "quervel" / "resources" / "no" / "such" / "file.png");
  EXPECT_EQ(fs::path(get_package_resource_path("quervel", "locales")), root / "quervel" / "locales");
  EXPECT_EQ(fs::path(get_package_resource_path("quervel")), root / "quervel");
}

TEST(ResourcePaths, TheBuildTreeIsARunnableInstallation) {
  // Tests run from <build>/bin like the program, so the root is the build tree.
  EXPECT_EQ(fs::canonical(installation_root()), fs::canonical(QUERVEL_BINARY_DIR));
  for (const char* name : {"themes/teal.json", "images/quervel.png", "icons/info.png", "icons/lock.png",
                           "icons/eye.png", "icons/eye-off.png", "icons/open.png", "icons/download.png",
                           "icons/light/qualified.png", "icons/dark/qualified.png", "icons/light/sign.png",
                           "icons/dark/sign.png", "images/light/nocard.png", "images/dark/nocard.png"}) {
    // The name is printed on failure, and the loop goes on to the remaining files.
    EXPECT_TRUE(fs::is_regular_file(get_resource_path(name))) << name;
  }
  EXPECT_TRUE(fs::is_regular_file(get_package_resource_path("quervel", "locales/it/LC_MESSAGES/quervel.mo")));
}

}  // namespace
}  // namespace quervel
