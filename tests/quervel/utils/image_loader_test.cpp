// The memoised image loaders: what they read, what they remember and for how long.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ctk/ctk.h"
#include "quervel/utils/image_loader.h"
#include "quervel/utils/resource_loader.h"
#include "support/temp_dir.h"

namespace quervel {
namespace {

namespace fs = std::filesystem;

// The first bytes of a PNG file: enough for the loaders, which read headers only.
std::string png_header(int w, int h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // The explicit length keeps the NUL bytes, which would otherwise end the literal at once. 0x0d
  // is 13, the size of the IHDR data: 4 bytes of width, 4 of height and the 5 appended last.
  s += std::string("\0\0\0\x0d", 4) + "IHDR";
  // PNG stores sizes most significant byte first, so 64 becomes 00 00 00 40.
  for (int v : {w, h}) {
    s += static_cast<char>((v >> 24) & 0xff);
    s += static_cast<char>((v >> 16) & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
    s += static_cast<char>(v & 0xff);
  }
  s += std::string("\x08\x06\0\0\0", 5);
  return s;
}

class ImageLoaders : public ::testing::Test {
 protected:
  // The old root is saved before the temporary one replaces it, so that TearDown can restore it.
  void SetUp() override {
    old_root = installation_root();
    set_installation_root_for_testing(dir.path());
    res = dir.path() / "quervel" / "resources";
    put("icons/lock.png");
    put("icons/light/sign.png");
    put("icons/dark/sign.png");
    put("images/light/nocard.png");
    put("images/dark/nocard.png");
    put("images/quervel.png");
  }
  void TearDown() override { set_installation_root_for_testing(old_root); }
  void put(const std::string& name, int w = 64, int h = 64) {
    fs::create_directories((res / name).parent_path());
    testing_support::write_file(res / name, png_header(w, h));
  }
  testing_support::TempDir dir;
  fs::path old_root;
  fs::path res;
};

TEST_F(ImageLoaders, RememberEachArgumentList) {
  auto a = load_icon("lock", 20);
  EXPECT_EQ(load_icon("lock", 20), a);
  EXPECT_NE(load_icon("lock", 18), a);
  // A plain 20 and the pair (20, 20) are different keys, though both ask for 20 by 20.
  EXPECT_NE(load_icon("lock", std::pair<int, int>(20, 20)), a);
  EXPECT_EQ(a->size(), (std::pair<int, int>(20, 20)));
  EXPECT_FALSE(a->has_dark());
}

TEST_F(ImageLoaders, ThemedImagesReadBothVariants) {
  auto nocard = load_themed_image("nocard", "images", std::pair<int, int>(160, 160));
  EXPECT_TRUE(nocard->has_dark());
  EXPECT_EQ(nocard->light_path(), res / "images/light/nocard.png");
  // The size is the one asked for, not the 64 by 64 in the file's header.
  EXPECT_EQ(nocard->size(), (std::pair<int, int>(160, 160)));
  auto quervel = load_image("quervel", std::pair<int, int>(160, 160));
  EXPECT_FALSE(quervel->has_dark());
  EXPECT_EQ(quervel->light_path(), res / "images/quervel.png");
  // The sign badge from the default category.
  EXPECT_EQ(load_themed_image("sign", "icons", 20)->light_path(), res / "icons/light/sign.png");
}

TEST_F(ImageLoaders, AFailedLoadIsNotRemembered) {
  // SetUp writes no info.png. The same arguments must succeed once the file exists, which a
  // remembered failure would prevent.
  EXPECT_THROW(load_icon("info", 20), ctk::FileNotFound);
  put("icons/info.png");
  EXPECT_NO_THROW(load_icon("info", 20));
  // GIF contents under a .png name: the file is found, so the error comes from its bytes, not its
  // path.
  testing_support::write_file(res / "icons/broken.png", "GIF89a......................");
  EXPECT_THROW(load_icon("broken", 20), ctk::ImageFormatError);
}

TEST_F(ImageLoaders, ThemedImagesNeedTwoPicturesOfOneSize) {
  put("icons/light/half.png");
  EXPECT_THROW(load_themed_image("half", "icons", 20), ctk::FileNotFound);
  // Both variants now exist, but the headers say 64 by 64 for light and 32 by 32 for dark, so the
  // error changes.
  put("icons/dark/half.png", 32, 32);
  EXPECT_THROW(load_themed_image("half", "icons", 20), ctk::ValueError);
  put("icons/dark/half.png", 64, 64);
  EXPECT_NO_THROW(load_themed_image("half", "icons", 20));
}

TEST_F(ImageLoaders, TheLeastRecentlyUsedEntryGoesFirst) {
  auto first = load_image("quervel", 1);
  auto second = load_image("quervel", 2);
  // With sizes 1 and 2 this makes 128 different lists, enough to fill the cache whatever it held
  // before.
  for (int n = 3; n <= 128; ++n) load_image("quervel", n);
  EXPECT_EQ(load_image("quervel", 1), first);  // used again: now the most recent
  load_image("quervel", 129);                  // a 129th list drops the oldest, size 2
  EXPECT_EQ(load_image("quervel", 1), first);
  EXPECT_NE(load_image("quervel", 2), second);
}

}  // namespace
}  // namespace quervel
