// Reader of GNU gettext binary catalogues (.mo), both byte orders.
// Every offset and length is checked against the file: a damaged file is a
// FormatError, never a read outside the buffer.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mo {

struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Catalog {
 public:
  // Parses catalogue bytes; texts are converted to UTF-8 from the header's charset.
  static Catalog parse(std::string_view bytes);
  // Reads and parses a file. A file that cannot be opened throws
  // std::filesystem::filesystem_error; a damaged one throws FormatError.
  static Catalog load(const std::filesystem::path& path);

  // The translation of a singular message id, or nullptr.
  const std::string* find(std::string_view msgid) const;
  std::size_t size() const { return messages_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> messages_;
};

}  // namespace mo
