/*
 * Writes PDFs that are small or simple to make but costly to read, each straining a reader in one
 * way: data that unpacks to far more than its size, very long tokens, or huge numbers of elements,
 * objects, table entries or revisions. Apart from a plain file of zeros, each is a copy of a base
 * PDF with revisions appended through Update, which tracks the byte position. A builder notes the
 * position before it writes an object, because the cross-reference data that closes the revision
 * has to point there.
 */
#include "support/hostile_pdfs.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <qpdf/QPDF.hh>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pdfs.h"

namespace testing_support {
namespace fs = std::filesystem;
namespace {

// One revision being appended to a copy of a PDF.
class Update {
 public:
  Update(const fs::path& base, const fs::path& out) : out_path_(out) {
    PdfObjects objects(base);
    size_ = static_cast<std::uint64_t>(objects.size());
    // The catalog as a reference, such as "1 0 R", ready to be put into a new trailer.
    root_ = objects.q.getRoot().unparse();
    std::ifstream in(base, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each revision ends with its own startxref; the last one is in force, and the new revision's
    // /Prev leads to it.
    std::size_t at = bytes.rfind("startxref");
    if (at == std::string::npos) throw std::runtime_error(base.string() + " has no startxref");
    // 9 is the length of "startxref". stoull skips the line break and stops after the digits, and
    // throws when there are none.
    prev_ = std::stoull(bytes.substr(at + 9, 32));
    file_.open(out, std::ios::binary | std::ios::trunc);
    file_ << bytes;
    at_ = bytes.size();
    // The next object has to start on a line of its own. Going through write() keeps the added
    // byte in the count.
    if (!bytes.ends_with('\n')) write("\n");
  }
  ~Update() {
    file_.close();
    // Checked after closing, since buffered bytes may fail only then. A destructor should not
    // throw, so the failure is only printed.
    if (!file_) std::fprintf(stderr, "cannot write %s\n", out_path_.c_str());
  }
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

  std::uint64_t at() const { return at_; }
  std::uint64_t size() const { return size_; }  // the base's /Size: the first new number
  const std::string& root() const { return root_; }
  std::uint64_t prev() const { return prev_; }
  void write(std::string_view s) {
    file_.write(s.data(), static_cast<std::streamsize>(s.size()));
    // The position is counted here, not asked of the file, so everything after the base's copy
    // must pass through this method, or the offsets would be off.
    at_ += s.size();
  }
  // `piece` `times` times over, a block at a time.
  void repeat(std::string_view piece, std::uint64_t times) {
    std::string block;
    for (std::uint64_t i = 0; i < times;) {
      block.clear();
      // Blocks of about 1 MiB keep memory small however long the output gets.
      for (; i < times && block.size() < (1u << 20); ++i) block += piece;
      write(block);
    }
  }
  // A classic table of one subsection, numbers from `first`, and its trailer.
  // `trailer` adds entries to the trailer.
  void table(std::uint64_t first, const std::vector<std::uint64_t>& offsets, const std::string& trailer = "") {
    std::uint64_t xref = at_;
    write("xref\n0 1\n0000000000 65535 f \n" + std::to_string(first) + " " + std::to_string(offsets.size()) + "\n");
    std::string block;
    for (std::uint64_t offset : offsets) {
      char entry[24];
      // An entry must be exactly 20 bytes, because readers find the nth by multiplying: ten
      // digits, five digits, the letter, the spaces and a two-byte line end. Offsets therefore
      // have to stay below 10^10.
      std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offset));
      block += entry;
      if (block.size() > (1u << 20)) write(std::exchange(block, {}));
    }
    write(block);
    // With 12 as the first number and three offsets, the new objects are 12 to 14 and /Size is 15.
    write("trailer\n<< /Size " + std::to_string(first + offsets.size()) + " /Root " + root_ + " /Prev " +
          std::to_string(prev_) + trailer + " >>\n");
    end(xref);
  }
  void end(std::uint64_t xref) { write("startxref\n" + std::to_string(xref) + "\n%%EOF\n"); }

 private:
  fs::path out_path_;
  std::ofstream file_;
  std::uint64_t at_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t prev_ = 0;
  std::string root_;
};

// The bytes of a cross-reference stream's row: `type`, then `value` in
// four bytes and `other` in `other_width` (/W [1 4 2] by default).
std::string row(int type, std::uint64_t value, std::uint64_t other, std::size_t other_width = 2) {
  // Type 0 is a free number, 1 an object at offset `value`, 2 an object inside object stream
  // `value` at index `other`. Numbers are stored high byte first: row(1, 0x1234, 0) is 01 00 00 12
  // 34 00 00. Only the low 32 bits of `value` are kept.
  std::string r(5 + other_width, '\0');
  r[0] = static_cast<char>(type);
  for (std::size_t i = 0; i < 4; ++i) r[1 + i] = static_cast<char>(value >> (8 * (3 - i)));
  for (std::size_t i = 0; i < other_width; ++i) r[5 + i] = static_cast<char>(other >> (8 * (other_width - 1 - i)));
  return r;
}

}  // namespace

std::string zeros_deflated(std::uint64_t mib, int layers) {
  if (mib == 0 || layers < 1) throw std::invalid_argument("zeros_deflated");
  // Once the window is all zeros, each further MiB flushed to a byte
  // boundary compresses to the same bytes: written once, repeated.
  z_stream zs{};
  if (deflateInit(&zs, 9) != Z_OK) throw std::runtime_error("zlib cannot start");
  std::string zeros(1 << 20, '\0');
  auto pump = [&](std::string_view in, int flush) {
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(
        const_cast<char*>(in.data()));  // NOLINT(cppcoreguidelines-pro-type-const-cast): zlib reads it only
    zs.avail_in = static_cast<uInt>(in.size());
    char buf[1 << 16];
    // A full buffer may mean that zlib has more to give, so it is called until room is left over.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    return out;
  };
  // A sync flush ends on a byte boundary but keeps the window. The first piece carries the zlib
  // header; the second starts with a window of zeros, as each later one would, so it can stand for
  // all of them.
  std::string first = pump(zeros, Z_SYNC_FLUSH);
  std::string again = pump(zeros, Z_SYNC_FLUSH);
  std::string last = pump({}, Z_FINISH);
  deflateEnd(&zs);
  last.resize(last.size() - 4);  // the checksum of two MiB: replaced by that of all
  std::string out = first;
  out.reserve(first.size() + again.size() * (mib - 1) + last.size() + 4);
  // For 3 MiB the result is first, again, again, last; for 1 MiB `again` is not used at all.
  for (std::uint64_t i = 1; i < mib; ++i) out += again;
  out += last;
  std::uint64_t sum = (mib << 20) % 65521;  // Adler-32 of zeros: a stays 1, b counts them
  // For 1 MiB, 1048576 % 65521 is 240, so the checksum is 00 F0 00 01. It has to match, or a
  // decoder would report an error at the end of the data.
  const std::uint64_t adler = (sum << 16) | 1;
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(adler >> shift);
  // The zeros' own stream is the first layer. Its repeated pieces pack well again, so each further
  // layer shrinks the file while the unpacked size stays.
  for (int i = 1; i < layers; ++i) out = deflated(out);
  return out;
}

void append_xref_stream_bomb(const fs::path& base, const fs::path& out, std::uint64_t mib, int layers) {
  Update u(base, out);
  std::string data = zeros_deflated(mib, layers);
  std::string filter = "/Filter [";
  // One filter name per layer, as a reader undoes them one after the other: two layers give
  // [/FlateDecode /FlateDecode ].
  for (int i = 0; i < layers; ++i) filter += "/FlateDecode ";
  filter += "]";
  std::uint64_t at = u.at();
  // /Index announces a single row of 1 + 4 + 2 = 7 bytes, while the data unpacks to `mib` MiB. The
  // row read from it is all zeros, a free entry.
  u.write(std::to_string(u.size()) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(u.size() + 1) +
          " /W [1 4 2] /Index [" + std::to_string(u.size()) + " 1] /Prev " + std::to_string(u.prev()) + " /Root " +
          u.root() + " " + filter + " /Length " + std::to_string(data.size()) + " >>\nstream\n");
  u.write(data);
  u.write("\nendstream\nendobj\n");
  u.end(at);
}

void append_object_stream_bomb(const fs::path& base, const fs::path& out, std::uint64_t mib, int layers,
                               bool encryption) {
  Update u(base, out);
  std::string data = zeros_deflated(mib, layers);
  std::string filter = "/Filter [";
  for (int i = 0; i < layers; ++i) filter += "/FlateDecode ";
  filter += "]";
  const std::uint64_t stream = u.size(), xref = stream + 1;
  // The object that the table places inside the stream, so that a reader has to unpack the stream
  // to get it. It is the catalog (stoull takes 1 from "1 0 R"), or a new number that the trailer
  // names as /Encrypt.
  const std::uint64_t held = encryption ? stream + 2 : std::stoull(u.root());
  const std::string encrypt = encryption ? " /Encrypt " + std::to_string(held) + " 0 R" : "";
  std::uint64_t at = u.at();
  u.write(std::to_string(stream) + " 0 obj\n<< /Type /ObjStm /N 1 /First 5 " + filter + " /Length " +
          std::to_string(data.size()) + " >>\nstream\n");
  u.write(data);
  u.write("\nendstream\nendobj\n");
  std::uint64_t x = u.at();
  // The rows stand in the order of /Index: the held object, then the object stream and this table.
  std::string rows = row(2, stream, 0) + row(1, at, 0) + row(1, x, 0);
  // `held` may be below or above the new numbers. With a base size of 12, the stream is 12 and the
  // table 13, so /Size is 14, or 15 when 14 is the encryption dictionary.
  u.write(std::to_string(xref) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(std::max(xref, held) + 1) +
          " /W [1 4 2] /Index [" + std::to_string(held) + " 1 " + std::to_string(stream) + " 2] /Prev " +
          std::to_string(u.prev()) + " /Root " + u.root() + encrypt + " /Length " + std::to_string(rows.size()) +
          " >>\nstream\n");
  u.write(rows);
  u.write("\nendstream\nendobj\n");
  u.end(x);
}

void append_long_token(const fs::path& base, const fs::path& out, LongToken kind, std::uint64_t length) {
  Update u(base, out);
  std::uint64_t at = u.at();
  // The token is the value of /Long in an object that only the table names; neither the catalog
  // nor the trailer refers to it. `length` leaves out the name's slash and the string's brackets.
  u.write(std::to_string(u.size()) + " 0 obj\n<< /Long ");
  switch (kind) {
    case LongToken::NAME:
      u.write("/");
      u.repeat("a", length);
      break;
    case LongToken::NUMBER: u.repeat("1", length); break;
    case LongToken::LITERAL_STRING:
      u.write("(");
      u.repeat("a", length);
      u.write(")");
      break;
  }
  u.write(" >>\nendobj\n");
  u.table(u.size(), {at});
}

void append_array(const fs::path& base, const fs::path& out, std::uint64_t elements, bool shown) {
  Update u(base, out);
  std::uint64_t at = u.at();
  u.write(std::to_string(u.size()) + " 0 obj\n[");
  u.repeat("0 ", elements);
  u.write("]\nendobj\n");
  // With `shown` the trailer names the array as /Info, so a reader that follows the trailer's
  // references meets it; otherwise only the table leads there.
  u.table(u.size(), {at}, shown ? " /Info " + std::to_string(u.size()) + " 0 R" : "");
}

void append_free_entries(const fs::path& base, const fs::path& out, std::uint64_t count) {
  Update u(base, out);
  // Free entries after the base's numbers, then the stream itself.
  std::string rows;
  rows.reserve(static_cast<std::size_t>(count * 7 + 7));
  for (std::uint64_t i = 0; i < count; ++i) rows += row(0, 0, 0);
  // The stream's own row holds its offset, so the position is taken before the rows are packed.
  std::uint64_t at = u.at();
  rows += row(1, at, 0);
  std::string data = deflated(rows);
  // With a base size of 12 and a count of 1000, numbers 12 to 1011 are free and the stream is
  // 1012, which gives /Index [12 1001] and /Size 1013.
  const std::uint64_t self = u.size() + count;
  u.write(std::to_string(self) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(self + 1) + " /W [1 4 2] /Index [" +
          std::to_string(u.size()) + " " + std::to_string(count + 1) + "] /Prev " + std::to_string(u.prev()) +
          " /Root " + u.root() + " /Filter /FlateDecode /Length " + std::to_string(data.size()) + " >>\nstream\n");
  u.write(data);
  u.write("\nendstream\nendobj\n");
  u.end(at);
}

void append_small_objects(const fs::path& base, const fs::path& out, std::uint64_t count) {
  Update u(base, out);
  std::vector<std::uint64_t> offsets;
  offsets.reserve(static_cast<std::size_t>(count));
  std::string block;
  std::uint64_t at = u.at();
  for (std::uint64_t i = 0; i < count; ++i) {
    // `at` is where the block will start in the file, so it has to be renewed each time the block
    // is written out.
    offsets.push_back(at + block.size());
    block += std::to_string(u.size() + i) + " 0 obj\n<< /N " + std::to_string(i) + " >>\nendobj\n";
    if (block.size() > (1u << 20)) {
      u.write(block);
      at = u.at();
      block.clear();
    }
  }
  u.write(block);
  u.table(u.size(), offsets);
}

void append_objects_in_one_stream(const fs::path& base, const fs::path& out, std::uint64_t count) {
  Update u(base, out);
  const std::uint64_t first_number = u.size(), stream = first_number + count, xref = stream + 1;
  std::string index, objects;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Pairs of number and offset, counted from the first object's text: from 12 on, the index
    // starts "12 0 13 11", as "<< /N 0 >>" and its line break take 11 bytes.
    index += std::to_string(first_number + i) + " " + std::to_string(objects.size()) + " ";
    objects += "<< /N " + std::to_string(i) + " >>\n";
  }
  index += "\n";
  // Megabytes: packed fast.
  std::string data = deflated(index + objects, Z_BEST_SPEED);
  std::uint64_t at = u.at();
  // /First is the length of the index with its line break, which is where offset 0 lies.
  u.write(std::to_string(stream) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(count) + " /First " +
          std::to_string(index.size()) + " /Filter /FlateDecode /Length " + std::to_string(data.size()) +
          " >>\nstream\n");
  u.write(data);
  u.write("\nendstream\nendobj\n");
  std::uint64_t x = u.at();
  std::string rows;
  // An index past 65535 takes a third byte.
  for (std::uint64_t i = 0; i < count; ++i) rows += row(2, stream, i, 3);
  // The stream and the table have the next two numbers, so one /Index range covers everything:
  // three objects from 12 give [12 5], and /Size is 17.
  rows += row(1, at, 0, 3) + row(1, x, 0, 3);
  std::string packed = deflated(rows, Z_BEST_SPEED);
  u.write(std::to_string(xref) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref + 1) + " /W [1 4 3] /Index [" +
          std::to_string(first_number) + " " + std::to_string(count + 2) + "] /Prev " + std::to_string(u.prev()) +
          " /Root " + u.root() + " /Filter /FlateDecode /Length " + std::to_string(packed.size()) + " >>\nstream\n");
  u.write(packed);
  u.write("\nendstream\nendobj\n");
  u.end(x);
}

void append_revisions(const fs::path& base, const fs::path& out, std::uint64_t count, bool with_object) {
  Update u(base, out);
  // Moves on with each revision, unlike the /Prev that table() writes, so the revisions form a
  // chain from the newest back to the base.
  std::uint64_t prev = u.prev();
  // Each revision writes the same object number again, so /Size grows by one at most, whatever the
  // count.
  const std::uint64_t number = u.size();
  const std::string size = std::to_string(number + (with_object ? 1 : 0));
  std::string block;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Bytes in the file plus those still in the block; the sum stays right when the block is
    // written out in between.
    std::uint64_t at = u.at() + block.size();
    std::uint64_t xref = at;
    if (with_object) {
      block += std::to_string(number) + " 0 obj\n(" + std::to_string(i) + ")\nendobj\n";
      xref = u.at() + block.size();
      char entry[24];
      std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(at));
      block += "xref\n" + std::to_string(number) + " 1\n" + entry;
    } else {
      // A table without entries: such a revision adds nothing but one more step to the chain.
      block += "xref\n0 0\n";
    }
    block += "trailer\n<< /Size " + size + " /Root " + u.root() + " /Prev " + std::to_string(prev) +
             " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    prev = xref;
    if (block.size() > (1u << 20)) u.write(std::exchange(block, {}));
  }
  u.write(block);
}

void write_zeros(const fs::path& out, std::uint64_t size) {
  std::ofstream(out, std::ios::binary | std::ios::trunc).close();
  // Growing an empty file fills it with zeros without writing them, so a huge size is quick and,
  // where the file system allows holes, takes hardly any disk space. It throws if the file could
  // not be created.
  fs::resize_file(out, size);
}

}  // namespace testing_support
