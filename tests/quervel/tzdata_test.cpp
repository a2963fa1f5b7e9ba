// The time-zone step of the start-up: only an existing "tzdata.zip" counts, once.
#include <gtest/gtest.h>

#include <filesystem>

#include "quervel/startup.h"
#include "quervel/utils/resource_loader.h"
#include "support/temp_dir.h"

namespace {

TEST(Tzdata, AnExistingArchiveGoesFirstOnceAndAMissingOneChangesNothing) {
  auto old_root = quervel::installation_root();
  testing_support::TempDir dir;
  quervel::set_installation_root_for_testing(dir.path());
  auto& path = quervel::tzdata_search_path();
  path = {"/elsewhere/zones"};
  quervel::setup_tzdata();
  EXPECT_EQ(path, (std::vector<std::string>{"/elsewhere/zones"}));
  std::filesystem::create_directories(dir / "quervel" / "resources" / "tzdata.zip");
  quervel::setup_tzdata();  // a folder of that name is not the archive
  EXPECT_EQ(path.size(), 1u);
  std::filesystem::remove(dir / "quervel" / "resources" / "tzdata.zip");
  testing_support::write_file(dir / "quervel" / "resources" / "tzdata.zip", "PK");
  quervel::setup_tzdata();
  quervel::setup_tzdata();
  EXPECT_EQ(path, (std::vector<std::string>{quervel::get_resource_path("tzdata.zip"), "/elsewhere/zones"}));
  quervel::set_installation_root_for_testing(old_root);
}

}  // namespace
