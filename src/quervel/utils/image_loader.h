// The program's images as toolkit images, found through the resource paths.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <variant>

namespace ctk {
class Image;
}

namespace quervel {

// The size of a loaded image: an integer n is a square n by n, a pair is
// (width, height). Loaders remember calls by their arguments as given, so
// 20 and (20, 20) are two entries.
using ImageSize = std::variant<int, std::pair<int, int>>;

// PNG resources as toolkit images, memoised per argument list (the last 128
// per loader, least recently used dropped first). A failed load is not
// remembered: a missing file throws ctk::FileNotFound, a file that is not a
// PNG image ctk::ImageFormatError, and a size that is not positive (or, for
// load_themed_image, light and dark pictures of different pixel sizes)
// ctk::ValueError. Tk thread only: the memos have no lock.
//   load_icon         "icons/<name>.png", one picture for both modes
//   load_themed_image "<category>/light/<name>.png" and "<category>/dark/<name>.png"
//   load_image        "images/<name>.png", one picture for both modes
std::shared_ptr<ctk::Image> load_icon(std::string_view name, ImageSize size = 24);
std::shared_ptr<ctk::Image> load_themed_image(std::string_view name, std::string_view category = "icons",
                                              ImageSize size = 24);
std::shared_ptr<ctk::Image> load_image(std::string_view name, ImageSize size = 24);

}  // namespace quervel
