/*
 * Loads icons, themed images and plain images from resource files and keeps the recently used
 * ones. Each loader builds a key from its arguments and asks its own static memo, which runs the
 * loading lambda only when the key is absent. Callers with equal arguments can therefore share one
 * image object. The memos take no lock, so calls to one loader must not overlap.
 */
#include "quervel/utils/image_loader.h"

#include <list>
#include <map>
#include <optional>

#include "ctk/ctk.h"
#include "quervel/utils/resource_loader.h"

namespace quervel {
namespace {

constexpr std::size_t kMemoSize = 128;

// A least-recently-used memo of one loader.
class ImageMemo {
 public:
  template <typename Load>
  std::shared_ptr<ctk::Image> get(const std::string& key, Load&& load) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      // splice relinks the node without copying it, so the iterators in index_ stay valid.
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    std::shared_ptr<ctk::Image> image = load();  // a failure is not remembered
    order_.emplace_front(key, image);
    index_[key] = order_.begin();
    // The 129th entry pushes out the longest unused one, at the back. Its key is read from that
    // node, so the index entry goes first. Callers that still hold the image keep it alive.
    if (order_.size() > kMemoSize) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return image;
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<ctk::Image>>;
  std::list<Entry> order_;
  std::map<std::string, std::list<Entry>::iterator> index_;
};

std::pair<int, int> pixels_of(const ImageSize& size) {
  if (const int* n = std::get_if<int>(&size)) return {*n, *n};
  return std::get<std::pair<int, int>>(size);
}

std::string key_of(const ImageSize& size) {
  // 18 gives "18" and the pair 18, 18 gives "(18,18)", so the same pixels asked for both ways take
  // two entries.
  if (const int* n = std::get_if<int>(&size)) return std::to_string(*n);
  auto [w, h] = std::get<std::pair<int, int>>(size);
  return "(" + std::to_string(w) + "," + std::to_string(h) + ")";
}

std::string joined(std::string_view a, std::string_view b, std::string_view c) {
  std::string s(a);
  s += b;
  s += c;
  return s;
}

}  // namespace

std::shared_ptr<ctk::Image> load_icon(std::string_view name, ImageSize size) {
  static ImageMemo memo;
  return memo.get(std::string(name) + '\0' + key_of(size), [&] {
    return std::make_shared<ctk::Image>(get_resource_path(joined("icons/", name, ".png")), std::nullopt,
                                        pixels_of(size));
  });
}

std::shared_ptr<ctk::Image> load_themed_image(std::string_view name, std::string_view category, ImageSize size) {
  static ImageMemo memo;
  // The zero bytes keep the parts apart: "ab" with "c" and "a" with "bc" would otherwise share a
  // key.
  return memo.get(std::string(name) + '\0' + std::string(category) + '\0' + key_of(size), [&] {
    std::string light = get_resource_path(std::string(category) + "/light/" + std::string(name) + ".png");
    std::string dark = get_resource_path(std::string(category) + "/dark/" + std::string(name) + ".png");
    return std::make_shared<ctk::Image>(light, dark, pixels_of(size));
  });
}

std::shared_ptr<ctk::Image> load_image(std::string_view name, ImageSize size) {
  static ImageMemo memo;
  return memo.get(std::string(name) + '\0' + key_of(size), [&] {
    return std::make_shared<ctk::Image>(get_resource_path(joined("images/", name, ".png")), std::nullopt,
                                        pixels_of(size));
  });
}

}  // namespace quervel
