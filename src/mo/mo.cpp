/*
 * Reads gettext's binary message catalogues into a map from message id to UTF-8 translation. load
 * reads a whole file and passes it to parse, which takes numbers and strings through a
 * bounds-checking Reader, learns the charset from the header entry and runs every text through a
 * Converter. Malformed data throws FormatError, so a caller gets a complete catalogue or none.
 * find then only looks up the map.
 */
#include "mo/mo.h"
#include "text/ascii.h"
#include "text/utf8.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>

namespace mo {
namespace {

constexpr std::uint32_t kMagic = 0x950412de;

// A view of the file's bytes that owns nothing: the data must outlive it and the strings it
// returns.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {
    // The header is seven words of four bytes. This check also covers raw(0) below, which tests no
    // bounds itself.
    if (data_.size() < 28) throw FormatError("catalogue too short for its header");
    std::uint32_t m = raw(0);
    if (m == kMagic) {
      swap_ = false;
    } else if (__builtin_bswap32(m) == kMagic) {
      // The magic number reads reversed when the file was written in the other byte order; u32
      // then swaps every word.
      swap_ = true;
    } else {
      throw FormatError("bad magic number in catalogue");
    }
  }

  std::uint32_t u32(std::uint64_t off) const {
    if (off + 4 > data_.size()) throw FormatError("catalogue table outside the file");
    std::uint32_t v = raw(static_cast<std::size_t>(off));
    return swap_ ? __builtin_bswap32(v) : v;
  }

  // A table entry is eight bytes, the length and then the offset. Entry 2 of a table at 28 has its
  // length at 44 and its offset at 48. The sums are made in 64 bits, so large values from the file
  // cannot wrap past the check.
  std::string_view string_at(std::uint64_t table, std::uint64_t index) const {
    std::uint64_t entry = table + index * 8;
    std::uint64_t len = u32(entry);
    std::uint64_t off = u32(entry + 4);
    if (off + len > data_.size()) throw FormatError("catalogue string outside the file");
    return data_.substr(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
  }

 private:
  std::uint32_t raw(std::size_t off) const {
    std::uint32_t v;
    // Copied byte by byte, since an offset from the file need not be aligned for a 32-bit read.
    std::copy_n(data_.data() + off, 4, reinterpret_cast<char*>(&v));
    return v;
  }

  std::string_view data_;
  bool swap_ = false;
};

// The charset named by the catalogue's header entry, lower-cased; empty when none.
std::string header_charset(std::string_view header) {
  std::string h = text::ascii_lower(header);
  auto pos = h.find("charset=");
  if (pos == std::string::npos) return {};
  // Skips "charset=" itself. "text/plain; charset=ISO-8859-1" followed by a line break gives
  // "iso-8859-1".
  pos += 8;
  auto end = h.find_first_of(" \t\r\n;", pos);
  return h.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}


class Converter {
 public:
  // For UTF-8 and its subset ASCII no descriptor is opened, and cd_ stays null: text is then only
  // validated and copied.
  explicit Converter(const std::string& charset) {
    if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "ascii" ||
        charset == "us-ascii") {
      return;
    }
    cd_ = iconv_open("UTF-8", charset.c_str());
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      cd_ = nullptr;
      throw FormatError("unknown catalogue charset: " + charset);
    }
  }
  ~Converter() {
    if (cd_) iconv_close(cd_);
  }
  // A copy would close the same descriptor twice.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  std::string operator()(std::string_view in) const {
    if (!cd_) {
      if (!text::valid_utf8(in)) throw FormatError("catalogue text is not valid UTF-8");
      return std::string(in);
    }
    // Puts the descriptor back in its initial state, so that nothing carries over from the string
    // before.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // Four bytes are the longest UTF-8 form of a character; the extra four give empty input a
    // buffer too. Should the room run out, iconv fails and the call throws.
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
      throw FormatError("catalogue text does not match its charset");
    }
    out.resize(out.size() - dst_left);
    return out;
  }

 private:
  iconv_t cd_ = nullptr;
};

}  // namespace

Catalog Catalog::parse(std::string_view bytes) {
  Reader r(bytes);
  std::uint32_t revision = r.u32(4);
  std::uint32_t major = revision >> 16;
  if (major != 0 && major != 1) throw FormatError("unsupported catalogue revision");
  // Kept in 64 bits so that count * 8 plus an offset cannot overflow in the checks below.
  std::uint64_t count = r.u32(8);
  std::uint64_t originals = r.u32(12);
  std::uint64_t translations = r.u32(16);
  // Both tables must lie wholly inside the file before any entry is used.
  if (originals + count * 8 > bytes.size() || translations + count * 8 > bytes.size()) {
    throw FormatError("catalogue table outside the file");
  }

  std::string charset;
  // A pass of its own, because the charset must be known before any text is converted. The header
  // is the entry with an empty id; without one, the texts must be UTF-8.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (r.string_at(originals, i).empty()) {
      charset = header_charset(r.string_at(translations, i));
      break;
    }
  }
  Converter convert(charset);

  Catalog cat;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view id = r.string_at(originals, i);
    std::string_view text = r.string_at(translations, i);
    if (id.empty()) continue;  // the header entry
    // Plural entries are kept under their singular id with the first form.
    id = id.substr(0, id.find('\0'));
    // An entry for "file" and "files" holds both, separated by a zero byte, and is stored under
    // "file".
    text = text.substr(0, text.find('\0'));
    // If an id occurs twice, the later entry wins.
    cat.messages_.insert_or_assign(convert(id), convert(text));
  }
  return cat;
}

Catalog Catalog::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot open catalogue", path,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw std::filesystem::filesystem_error("cannot read catalogue", path,
                                            std::make_error_code(std::errc::io_error));
  }
  // The converted texts are strings of their own, so the result does not depend on the local
  // buffer.
  return parse(data);
}

// Null means that there is no entry, which differs from an empty translation. The pointer leads
// into the catalogue's own map, so it must not outlive the catalogue.
const std::string* Catalog::find(std::string_view msgid) const {
  auto it = messages_.find(msgid);
  return it == messages_.end() ? nullptr : &it->second;
}

}  // namespace mo
