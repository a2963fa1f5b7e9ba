#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <qpdf/FileInputSource.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "pdfsig/pdfsig.h"
#include "pdfsig/tokenizer.h"
#include "pdfsig/unpack.h"

namespace pdfsig {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSections = 100000;
constexpr int kMaxFieldDepth = 64;

// Finds `needle` at or after `from`; npos when absent. Most of what is
// looked for lies a few bytes on: the blocks grow from small.
std::uint64_t find_forward(const InputFile& f, std::uint64_t from, std::string_view needle) {
  constexpr std::size_t kMaxChunk = 1 << 16;
  std::string chunk;
  std::size_t size = 1 << 10;
  for (std::uint64_t base = from; base < f.size();) {
    chunk.resize(size);
    std::size_t n = f.read_cached(base, {reinterpret_cast<std::uint8_t*>(chunk.data()), size});
    std::string_view text(chunk.data(), n);
    std::size_t hit = text.find(needle);
    if (hit != std::string_view::npos) return base + hit;
    if (n < size || n < needle.size()) break;
    base += n - (needle.size() - 1);
    size = std::min(size * 2, kMaxChunk);
  }
  return std::string::npos;
}

std::string read_string(const InputFile& f, std::uint64_t offset, std::size_t n) {
  std::string s(n, '\0');
  s.resize(f.read_cached(offset, {reinterpret_cast<std::uint8_t*>(s.data()), n}));
  return s;
}

// The last `needle` that starts at or after `from` and ends by `to`; npos when absent.
std::uint64_t find_backward(const InputFile& f, std::uint64_t from, std::uint64_t to, std::string_view needle) {
  constexpr std::uint64_t kChunk = 1 << 16;
  std::uint64_t end = std::min(to, f.size());
  while (end > from && end - from >= needle.size()) {
    std::uint64_t start = end - from > kChunk ? end - kChunk : from;
    std::string buf = read_string(f, start, static_cast<std::size_t>(end - start));
    std::size_t hit = buf.rfind(needle);
    if (hit != std::string::npos) return start + hit;
    if (start == from) break;
    end = start + needle.size() - 1;
  }
  return std::string::npos;
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

std::uint64_t last_startxref(const InputFile& f) {
  std::uint64_t tail = std::min<std::uint64_t>(f.size(), 4096);
  std::string s = read_string(f, f.size() - tail, tail);
  std::size_t at = s.rfind("startxref");
  if (at == std::string::npos) throw PdfError(f.path().string() + ": can't find startxref");
  std::size_t p = at + 9;
  while (p < s.size() && is_space(s[p])) ++p;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9' && digits < 20) {
    v = v * 10 + static_cast<std::uint64_t>(s[p] - '0');
    ++p;
    ++digits;
  }
  if (digits == 0 || v >= f.size()) throw PdfError(f.path().string() + ": bad startxref value");
  return v;
}

// Just past "%%EOF" and its end of line, searching from `from`.
std::uint64_t eof_after(const InputFile& f, std::uint64_t from) {
  std::uint64_t at = find_forward(f, from, "%%EOF");
  if (at == std::string::npos) return f.size();
  std::uint64_t end = at + 5;
  std::string eol = read_string(f, end, 2);
  if (eol.starts_with("\r\n")) return end + 2;
  if (!eol.empty() && (eol[0] == '\r' || eol[0] == '\n')) return end + 1;
  return end;
}

int version_value(const std::string& text) {
  // "1.7" -> 17, "2.0" -> 20; anything else 0.
  if (text.size() < 3 || text[1] != '.' || !isdigit(static_cast<unsigned char>(text[0])) ||
      !isdigit(static_cast<unsigned char>(text[2]))) {
    return 0;
  }
  return (text[0] - '0') * 10 + (text[2] - '0');
}

}  // namespace

PrefixSource::PrefixSource(const InputFile& file, std::uint64_t end, std::string tail, std::string name)
    : file_(file),
      end_(static_cast<qpdf_offset_t>(std::min(end, file.size()))),
      tail_(std::move(tail)),
      name_(name.empty() ? file.path().string() : std::move(name)) {}

// Blocks start at multiples of their size, so that a reader going back a
// little (qpdf follows /Prev from the end of a file to its start) finds the
// block it needs already read.
bool PrefixSource::load(qpdf_offset_t pos) {
  constexpr qpdf_offset_t kBlock = 1 << 16;
  block_start_ = pos - pos % kBlock;
  block_.resize(static_cast<std::size_t>(std::min(kBlock, end_ - block_start_)));
  block_.resize(file_.read_at(static_cast<std::uint64_t>(block_start_),
                              {reinterpret_cast<std::uint8_t*>(block_.data()), block_.size()}));
  auto start = static_cast<std::uint64_t>(block_start_);
  auto it = patches_.lower_bound(start > 64 ? start - 64 : 0);
  for (; it != patches_.end() && it->first < start + block_.size(); ++it) {
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      std::uint64_t at = it->first + i;
      if (at >= start && at < start + block_.size()) block_[static_cast<std::size_t>(at - start)] = it->second[i];
    }
  }
  return pos < block_start_ + static_cast<qpdf_offset_t>(block_.size());
}

int PrefixSource::byte_at(qpdf_offset_t pos) {
  if (pos < 0) return -1;
  if (pos >= end_) {
    qpdf_offset_t t = pos - end_;
    return t < static_cast<qpdf_offset_t>(tail_.size()) ? static_cast<unsigned char>(tail_[static_cast<std::size_t>(t)]) : -1;
  }
  if ((pos < block_start_ || pos >= block_start_ + static_cast<qpdf_offset_t>(block_.size())) && !load(pos)) return -1;
  return static_cast<unsigned char>(block_[static_cast<std::size_t>(pos - block_start_)]);
}

qpdf_offset_t PrefixSource::findAndSkipNextEOL() {
  // Like qpdf's own sources: the offset of the next end of line, the
  // position left after it (and after any further line ends). qpdf's repair
  // scan calls this for every line of a file: a block at a time.
  while (pos_ < end_ && byte_at(pos_) >= 0) {
    const char* block = block_.data();
    auto i = static_cast<std::size_t>(pos_ - block_start_);
    while (i < block_.size() && block[i] != '\r' && block[i] != '\n') ++i;
    pos_ = block_start_ + static_cast<qpdf_offset_t>(i);
    if (i < block_.size()) break;
  }
  int c;
  while ((c = byte_at(pos_)) >= 0 && c != '\r' && c != '\n') ++pos_;
  qpdf_offset_t result = pos_;
  if (c < 0) return result;
  while ((c = byte_at(pos_)) == '\r' || c == '\n') ++pos_;
  return result;
}

void PrefixSource::seek(qpdf_offset_t offset, int whence) {
  qpdf_offset_t size = end_ + static_cast<qpdf_offset_t>(tail_.size());
  qpdf_offset_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : size;
  if (offset < 0 && base < -offset) throw std::runtime_error(name_ + ": seek before the start");
  pos_ = base + offset;
}

size_t PrefixSource::read(char* out, size_t length) {
  last_offset = pos_;
  std::size_t n = 0;
  while (n < length) {
    if (pos_ < end_) {
      // Straight from the block when the bytes are there.
      if (byte_at(pos_) < 0) break;
      std::size_t avail = static_cast<std::size_t>(block_start_ + static_cast<qpdf_offset_t>(block_.size()) - pos_);
      std::size_t take = std::min(avail, length - n);
      std::copy_n(block_.data() + (pos_ - block_start_), take, out + n);
      n += take;
      pos_ += static_cast<qpdf_offset_t>(take);
    } else {
      int c = byte_at(pos_);
      if (c < 0) break;
      out[n++] = static_cast<char>(c);
      ++pos_;
    }
  }
  return n;
}

void PrefixSource::unreadCh(char) {
  if (pos_ > 0) --pos_;
}

namespace {

// What qpdf says when it rebuilds the cross-reference from a scan.
constexpr std::string_view kRebuilding = "Attempting to reconstruct cross-reference table";

}  // namespace

struct Document::Impl {
  explicit Impl(const fs::path& path) : file(path), budget(path.string()) {}
  Impl(const OutputFile& out, std::uint64_t size, const fs::path& name)
      : file(out, size, name), budget(name.string()) {}
  InputFile file;
  UnpackBudget budget;
  Measured measured;  // the cross-reference and object streams measured
  Chain chain;        // as qpdf follows it when it opens the whole file
  std::shared_ptr<InputSource> source;
  std::unique_ptr<QPDF> qpdf = std::make_unique<QPDF>();
  Reading reading = Reading::STRICT;
  std::vector<XrefSection> sections;
  bool sections_complete = true;
  bool stands_alone = false, previous_stands_alone = false;
  std::uint64_t startxref = 0;
  std::vector<QPDFExc> warnings;
  bool rebuilt = false;
  std::map<std::string, std::shared_ptr<void>> memos;
  std::optional<std::map<QPDFObjGen, QPDFXRefEntry>> xref;
  bool xref_rebuilt = false;
  // A section read shifted: its entries' offsets as they should read.
  bool shifted = false;
  std::map<std::uint64_t, std::string> entry_patches;

  void drain() {
    if (reading == Reading::STRICT || !qpdf->anyWarnings()) return;
    for (QPDFExc& w : qpdf->getWarnings()) {
      if (w.getMessageDetail() == kRebuilding) rebuilt = true;
      warnings.push_back(std::move(w));
    }
  }

  QPDFObjectHandle parse_at(std::uint64_t offset, const std::string& what) {
    source->seek(static_cast<qpdf_offset_t>(offset), SEEK_SET);
    QPDFTokenizer tokenizer;
    bool empty = false;
    QPDFObjectHandle o = QPDFObjectHandle::parse(source, what, tokenizer, empty, nullptr, qpdf.get());
    if (empty || !o.isDictionary()) throw PdfError(file.path().string() + ": " + what + " is not a dictionary");
    return o;
  }

  // Where a section starts at `offset`: "xref", or "N G obj" of a stream.
  bool section_at(std::uint64_t offset) {
    std::string head = read_string(file, offset, 32);
    if (head.starts_with("xref")) return head.size() == 4 || is_space(head[4]);
    std::size_t i = 0;
    for (int field = 0; field < 2; ++field) {
      std::size_t start = i;
      while (i < head.size() && head[i] >= '0' && head[i] <= '9') ++i;
      if (i == start || i >= head.size() || !is_space(head[i])) return false;
      while (i < head.size() && is_space(head[i])) ++i;
    }
    return head.compare(i, 3, "obj") == 0;
  }

  // The section a startxref or /Prev value names. Lenient reading takes one
  // that starts a few bytes away, as viewers do with writers that miscount.
  std::uint64_t locate(std::uint64_t offset) {
    if (offset >= file.size()) throw PdfError(file.path().string() + ": /Prev beyond the end of the file");
    if (reading == Reading::STRICT || section_at(offset)) return offset;
    constexpr std::uint64_t kNear = 64;
    for (std::uint64_t d = 1; d <= kNear; ++d) {
      for (std::uint64_t at : {offset + d, offset >= d ? offset - d : file.size()}) {
        if (at >= file.size() || !section_at(at)) continue;
        std::string before = at > 0 ? read_string(file, at - 1, 1) : std::string();
        if (before.empty() || is_space(before[0])) return at;
      }
    }
    return offset;
  }

  // Where the digits of `/Prev value` start between `from` and `to`, how
  // many there are, and how many bytes they and the white space after them take.
  std::tuple<std::uint64_t, std::size_t, std::size_t> prev_digits(std::uint64_t from, std::uint64_t to, long long value) {
    if (to <= from || to - from > (1 << 20)) return {0, 0, 0};
    std::string text = read_string(file, from, static_cast<std::size_t>(to - from));
    std::string digits = std::to_string(value);
    for (std::size_t at = text.find("/Prev"); at != std::string::npos; at = text.find("/Prev", at + 1)) {
      std::size_t p = at + 5;
      if (p >= text.size() || !is_space(text[p])) continue;
      while (p < text.size() && is_space(text[p])) ++p;
      std::size_t start = p;
      while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
      std::string number = text.substr(start, p - start);
      std::size_t zeros = number.find_first_not_of('0');
      if (number.empty() || (zeros == std::string::npos ? "0" : number.substr(zeros)) != digits) continue;
      std::size_t width = p - start;
      while (p < text.size() && (text[p] == ' ' || text[p] == '\r' || text[p] == '\n' || text[p] == '\t')) ++p;
      return {from + start, width, p - start};
    }
    return {0, 0, 0};
  }

  XrefSection read_section(std::uint64_t offset) {
    XrefSection s;
    s.named = offset;
    offset = locate(offset);
    s.offset = offset;
    QPDFObjectHandle dict;
    std::uint64_t after, dict_from, dict_to;
    std::string keyword = read_string(file, offset, 5);
    if (keyword.starts_with("xref") && (keyword.size() == 4 || is_space(keyword[4]))) {
      s.kind = XrefKind::TABLE;
      std::uint64_t t = find_forward(file, offset, "trailer");
      if (t == std::string::npos) throw PdfError(file.path().string() + ": cross-reference table without trailer");
      dict = parse_at(t + 7, "trailer");
      QPDFObjectHandle xref_stm = dict.getKey("/XRefStm");
      s.has_xref_stm = xref_stm.isIndirect() || !xref_stm.isNull();
      after = static_cast<std::uint64_t>(source->tell());
      dict_from = t + 7;
      dict_to = after;
      if (xref_stm.isInteger() && xref_stm.getIntValue() >= 0) {
        measure_xref_stream(file, static_cast<std::uint64_t>(xref_stm.getIntValue()), budget, measured,
                            reading == Reading::LENIENT);
      }
    } else {
      s.kind = XrefKind::STREAM;
      source->seek(static_cast<qpdf_offset_t>(offset), SEEK_SET);
      QPDFTokenizer tokenizer;
      auto num = tokenizer.readToken(source, "xref stream");
      auto gen = tokenizer.readToken(source, "xref stream");
      auto obj = tokenizer.readToken(source, "xref stream");
      if (!num.isInteger() || !gen.isInteger() || !obj.isWord("obj")) {
        throw PdfError(file.path().string() + ": startxref does not point to a cross-reference section");
      }
      dict_from = static_cast<std::uint64_t>(source->tell());
      dict = parse_at(dict_from, "cross-reference stream");
      if (!dict.getKey("/Type").isNameAndEquals("/XRef")) {
        throw PdfError(file.path().string() + ": startxref does not point to a cross-reference section");
      }
      after = static_cast<std::uint64_t>(source->tell());
      dict_to = after;
      measure_xref_stream(file, offset, budget, measured, reading == Reading::LENIENT);
      QPDFObjectHandle length = dict.getKey("/Length");
      if (!length.isIndirect() && length.isInteger() && length.getIntValue() >= 0) {
        after += static_cast<std::uint64_t>(length.getIntValue());
      }
    }
    s.revision_end = eof_after(file, after);
    QPDFObjectHandle prev = dict.getKey("/Prev");
    if (reading == Reading::LENIENT && prev.isInteger() && prev.getIntValue() == 0) {
      stands_alone = lists_every_object(s, dict);
    }
    if (prev.isIndirect() || !(prev.isInteger() || prev.isNull())) {
      throw PdfError(file.path().string() + ": /Prev is not an integer");
    }
    if (prev.isInteger()) {
      if (prev.getIntValue() < 0) throw PdfError(file.path().string() + ": negative /Prev");
      s.prev = static_cast<std::uint64_t>(prev.getIntValue());
      if (reading == Reading::LENIENT) {
        std::tie(s.prev_at, s.prev_width, s.prev_room) = prev_digits(dict_from, dict_to, prev.getIntValue());
      }
    }
    return s;
  }

  // The object headers at the start of a line in [from, to): where each is,
  // and the number and generation it names.
  std::map<std::uint64_t, std::pair<long long, long long>> headers(std::uint64_t from, std::uint64_t to) {
    std::map<std::uint64_t, std::pair<long long, long long>> out;
    std::string text = read_string(file, from, static_cast<std::size_t>(to - from));
    auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    for (std::size_t at = text.find("obj"); at != std::string::npos; at = text.find("obj", at + 1)) {
      std::size_t p = at;
      long long number[2] = {0, 0};
      bool ok = true;
      for (int field = 1; field >= 0 && ok; --field) {
        std::size_t space = p;
        while (p > 0 && text[p - 1] == ' ') --p;
        std::size_t end = p;
        while (p > 0 && digit(p - 1) && end - p < 10) --p;
        ok = space != end && p != end && (p == 0 || !digit(p - 1));
        if (ok) number[field] = std::stoll(text.substr(p, end - p));
      }
      if (ok && (p == 0 || text[p - 1] == '\n' || text[p - 1] == '\r')) out[from + p] = {number[0], number[1]};
    }
    return out;
  }

  // A table written with every offset `shift` bytes past where it belongs
  // (a writer that counted from the wrong start): the revision before
  // `upto` ends with a startxref `shift` bytes past its table, the
  // `pointer` that led here says the same (or is a /Prev of 0 that leads
  // nowhere), and the object headers of the revision are exactly where its
  // entries, less `shift`, say. Anything less and a viewer must scan.
  std::optional<XrefSection> shifted_section(std::uint64_t pointer, std::uint64_t upto) {
    constexpr std::uint64_t npos = std::string::npos;
    constexpr std::uint64_t kMaxRevision = std::uint64_t{1} << 26;
    std::uint64_t at = find_backward(file, 0, upto, "startxref");
    if (at == npos) return std::nullopt;
    std::string text = read_string(file, at + 9, 32);
    std::size_t p = 0;
    while (p < text.size() && is_space(text[p])) ++p;
    std::size_t start = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
    if (p == start || p - start > 15) return std::nullopt;
    std::uint64_t value = std::stoull(text.substr(start, p - start));
    if (pointer != 0 && pointer != value) return std::nullopt;
    std::uint64_t eof = find_backward(file, 0, at, "%%EOF");
    std::uint64_t lo = eof == npos ? 0 : eof + 5;
    std::uint64_t table = find_backward(file, lo, at, "xref");
    if (table == npos || table == 0 || at - lo > kMaxRevision) return std::nullopt;
    std::string around = read_string(file, table - 1, 6);
    if (around.size() < 6 || (around[0] != '\n' && around[0] != '\r') || !is_space(around[5])) return std::nullopt;
    std::int64_t shift = static_cast<std::int64_t>(value) - static_cast<std::int64_t>(table);
    if (shift == 0) return std::nullopt;

    // The entries, each at its place in the file.
    std::uint64_t trailer = find_forward(file, table, "trailer");
    if (trailer == npos || trailer > at) return std::nullopt;
    std::string entries = read_string(file, table + 4, static_cast<std::size_t>(trailer - table - 4));
    std::vector<std::pair<std::size_t, std::string>> words;
    for (std::size_t i = 0; i < entries.size();) {
      while (i < entries.size() && is_space(entries[i])) ++i;
      std::size_t from = i;
      while (i < entries.size() && !is_space(entries[i])) ++i;
      if (i > from) words.emplace_back(from, entries.substr(from, i - from));
    }
    auto number = [](const std::string& w) -> std::optional<long long> {
      if (w.empty() || w.size() > 15 || w.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      return std::stoll(w);
    };
    std::map<std::uint64_t, std::pair<long long, long long>> listed;
    std::map<std::uint64_t, std::string> fixes;
    for (std::size_t w = 0; w < words.size();) {
      auto first = number(words[w].second);
      auto count = w + 1 < words.size() ? number(words[w + 1].second) : std::nullopt;
      if (!first || !count || *count > static_cast<long long>((words.size() - w - 2) / 3)) return std::nullopt;
      w += 2;
      for (long long i = 0; i < *count; ++i, w += 3) {
        const std::string& kind = words[w + 2].second;
        auto offset = number(words[w].second);
        auto gen = number(words[w + 1].second);
        if (!offset || !gen || (kind != "n" && kind != "f")) return std::nullopt;
        if (kind == "f") continue;
        std::int64_t real = *offset - shift;
        if (real < static_cast<std::int64_t>(lo) || real >= static_cast<std::int64_t>(table)) return std::nullopt;
        std::string digits = std::to_string(real);
        if (digits.size() > words[w].second.size()) return std::nullopt;
        if (!listed.emplace(static_cast<std::uint64_t>(real), std::make_pair(*first + i, *gen)).second) return std::nullopt;
        fixes[table + 4 + words[w].first] = std::string(words[w].second.size() - digits.size(), '0') + digits;
      }
    }
    if (listed.empty() || headers(lo, table) != listed) return std::nullopt;

    XrefSection s = read_section(table);
    if (s.kind != XrefKind::TABLE || s.offset != table || s.has_xref_stm) return std::nullopt;
    s.named = value;
    s.shift = shift;
    if (s.prev && *s.prev != 0) {
      if (static_cast<std::int64_t>(*s.prev) <= shift) return std::nullopt;
      s.prev = static_cast<std::uint64_t>(static_cast<std::int64_t>(*s.prev) - shift);
    }
    entry_patches.merge(fixes);
    return s;
  }

  void walk_sections() {
    std::set<std::uint64_t> seen;
    std::optional<std::uint64_t> next = last_startxref(file);
    startxref = *next;
    while (next) {
      std::uint64_t offset = *next;
      if (!seen.insert(offset).second) {
        throw PdfError(file.path().string() + ": loop in the cross-reference chain");
      }
      if (seen.size() > kMaxSections) throw too_many_sections(file, kMaxSections);
      stands_alone = false;
      XrefSection s;
      bool missed = false;
      try {
        s = read_section(offset);
      } catch (const PdfLimitError&) {
        throw;
      } catch (const PdfError&) {
        // Some writers put "/Prev 0" for none; qpdf reads it so, which is
        // right only when that section lists every object.
        if (offset == 0 && previous_stands_alone) break;
        if (reading == Reading::STRICT) throw;
        missed = true;
      } catch (const QPDFExc&) {
        if (reading == Reading::STRICT) throw;
        missed = true;
      }
      if (missed) {
        std::optional<XrefSection> moved = shifted_section(offset, sections.empty() ? file.size() : sections.back().offset);
        if (!moved) throw PdfError(file.path().string() + ": startxref does not point to a cross-reference section");
        s = *moved;
        shifted = true;
      }
      previous_stands_alone = stands_alone;
      sections.push_back(s);
      next = s.prev;
    }
  }

  // The table or stream of `s` lists every object below its /Size.
  bool lists_every_object(const XrefSection& s, QPDFObjectHandle dict) {
    QPDFObjectHandle size = dict.getKey("/Size");
    if (size.isIndirect() || !size.isInteger() || size.getIntValue() < 1) return false;
    long long want = size.getIntValue();
    if (s.kind == XrefKind::STREAM) {
      QPDFObjectHandle index = dict.getKey("/Index");
      if (index.isNull()) return true;
      return index.isArray() && index.getArrayNItems() == 2 && index.getArrayItem(0).isInteger() &&
             index.getArrayItem(0).getIntValue() == 0 && index.getArrayItem(1).isInteger() &&
             index.getArrayItem(1).getIntValue() == want;
    }
    // Subsection headers "first count", each followed by `count` entries.
    source->seek(static_cast<qpdf_offset_t>(s.offset) + 4, SEEK_SET);
    QPDFTokenizer tokenizer;
    long long covered = 0;
    bool from_zero = false;
    while (true) {
      auto first = tokenizer.readToken(source, "xref");
      if (!first.isInteger()) return from_zero && covered == want;
      auto count = tokenizer.readToken(source, "xref");
      if (!count.isInteger()) return false;
      long long f = 0, n = 0;
      try {
        f = std::stoll(first.getValue());
        n = std::stoll(count.getValue());
      } catch (const std::exception&) {
        return false;
      }
      if (n < 0 || n > want) return false;
      if (covered == 0 && f == 0) from_zero = true;
      if (f != covered) return false;
      covered += n;
      for (long long i = 0; i < 3 * n; ++i) tokenizer.readToken(source, "xref");
    }
  }

  // Some section of the chain lies a few bytes from where its startxref or
  // /Prev points.
  bool located_elsewhere() const {
    return std::any_of(sections.begin(), sections.end(), [](const XrefSection& s) { return s.named != s.offset; });
  }

  // The /Prev values before `end` that miss their section, and the entries
  // of shifted sections, rewritten in place (zeros in front, or white space
  // after, keep their length). A /Prev with no room for the offset is read rewritten after a cut at
  // its digits, when it is in the last trailer before `end`; `complete`
  // says whether every value could be rewritten.
  std::map<std::uint64_t, std::string> patches(std::uint64_t end, std::uint64_t& cut, std::string& rest,
                                               bool& complete) const {
    std::map<std::uint64_t, std::string> out;
    complete = true;
    for (std::size_t i = 1; i < sections.size(); ++i) {
      const XrefSection& holder = sections[i - 1];
      const XrefSection& s = sections[i];
      if ((s.named == s.offset && holder.shift == 0) || holder.prev_at + holder.prev_room > end) continue;
      std::string digits = std::to_string(s.offset);
      // NOLINTNEXTLINE(bugprone-branch-clone): no /Prev to patch, like no room below, leaves it incomplete
      if (holder.prev_at == 0) {
        complete = false;
      } else if (digits.size() <= holder.prev_width) {
        out[holder.prev_at] = std::string(holder.prev_width - digits.size(), '0') + digits;
      } else if (digits.size() <= holder.prev_room) {
        out[holder.prev_at] = digits + std::string(holder.prev_room - digits.size(), ' ');
      } else if (holder.revision_end == end || (end >= file.size() && i == 1)) {
        std::uint64_t after = holder.prev_at + holder.prev_width;
        rest = digits + read_string(file, after, static_cast<std::size_t>(std::min(end, file.size()) - after));
        cut = holder.prev_at;
      } else {
        complete = false;
      }
    }
    for (auto it = entry_patches.begin(); it != entry_patches.end() && it->first < cut; ++it) out.insert(*it);
    return out;
  }

  // A startxref after `end` for the revision ending there, when the one
  // it has misses its section.
  std::string tail(std::uint64_t end) const {
    for (const XrefSection& s : sections) {
      bool last = end >= file.size() && &s == &sections.front();
      if ((last || s.revision_end == end) && s.named != s.offset) {
        return "\nstartxref\n" + std::to_string(s.offset) + "\n%%EOF\n";
      }
    }
    return {};
  }

  std::shared_ptr<PrefixSource> revision_source(std::uint64_t end, const std::string& name, bool* complete = nullptr) const {
    std::uint64_t cut = std::min(end, file.size());
    std::string rest;
    bool all = true;
    std::map<std::uint64_t, std::string> fixes = patches(end, cut, rest, all);
    if (complete) *complete = all;
    auto out = std::make_shared<PrefixSource>(file, cut, rest + tail(end), name);
    out->set_patches(std::move(fixes));
    return out;
  }

  // A lenient reading whose startxref or /Prev values missed their sections
  // by a few bytes, where qpdf had to rebuild: qpdf reads the file again,
  // those values read as the sections' offsets.
  // A reading over a shifted section that qpdf could not follow is
  // rebuilt from a scan, as the chain it read is broken.
  // Opens `q` on `source`, every object stream it would unpack measured
  // first. With an encryption dictionary, qpdf reads it while it opens the
  // file, the object stream holding it too (unpacked undecrypted, before
  // encryption is set up): a reading of the file without its /Encrypt
  // keys, measured, goes first.
  void open(QPDF& q, const std::function<std::shared_ptr<PrefixSource>()>& make_source) {
    measure_without_encryption(make_source);
    q.processInputSource(make_source());
    // Decrypted, the streams unpack differently for each encryption dictionary.
    Measured own;
    measure_object_streams(q, file, budget, chain.encrypted() ? own : measured);
  }
  void measure_without_encryption(const std::function<std::shared_ptr<PrefixSource>()>& make_source) {
    if (!chain.encrypted()) return;
    QPDF hidden;
    hidden.setSuppressWarnings(true);
    hidden.setAttemptRecovery(reading == Reading::LENIENT);
    std::shared_ptr<PrefixSource> plain = make_source();
    plain->add_patches(chain.hide_encryption);
    try {
      hidden.processInputSource(plain);
    } catch (const QPDFExc&) {
      return;  // it does not open; the file with encryption will not either
    }
    Measured raw;
    measure_object_streams(hidden, file, budget, raw);
  }

  void reread_located() {
    auto again = std::make_unique<QPDF>();
    again->setSuppressWarnings(true);
    again->setAttemptRecovery(true);
    bool complete = true;
    try {
      open(*again, [&] { return revision_source(file.size(), file.path().string(), &complete); });
    } catch (const PdfLimitError&) {
      throw;
    } catch (const std::exception&) {
      complete = false;
    }
    for (const QPDFExc& w : again->getWarnings()) {
      if (w.getMessageDetail() == kRebuilding) complete = false;
    }
    if (!complete) {
      if (shifted && !rebuilt) rebuild();
      return;
    }
    qpdf = std::move(again);
    warnings.clear();
    rebuilt = false;
  }

  void rebuild() {
    auto forced = std::make_unique<QPDF>();
    forced->setSuppressWarnings(true);
    forced->setAttemptRecovery(true);
    try {
      forced->processInputSource(
          std::make_shared<PrefixSource>(file, file.size(), "\nstartxref\n0\n%%EOF\n", file.path().string()));
      qpdf = std::move(forced);
    } catch (const std::exception&) {
      // What qpdf read along the broken chain stays; it is suspect all the same.
    }
    rebuilt = true;
  }
};

Document::Document(const fs::path& path, Reading reading) : impl_(std::make_unique<Impl>(path)) { start(reading); }

Document::Document(const OutputFile& out, std::uint64_t size, const fs::path& name)
    : impl_(std::make_unique<Impl>(out, size, name)) {
  start(Reading::STRICT);
}

void Document::start(Reading reading) {
  const fs::path& path = impl_->file.path();
  impl_->reading = reading;
  // Readers look for the header within the first 1024 bytes. A file
  // without one is no PDF, whatever a scan for objects would make of it.
  if (read_string(impl_->file, 0, 1024).find("%PDF-") == std::string::npos) {
    throw PdfError(path.string() + ": not a PDF document: no \"%PDF-\" in its first 1024 bytes");
  }
  std::shared_ptr<InputSource> source;
  if (reading == Reading::LENIENT) {
    // Validation reads objects here and there in large files: in blocks.
    source = std::make_shared<PrefixSource>(impl_->file, impl_->file.size());
  } else {
    int fd = ::dup(impl_->file.fd());
    FILE* fp = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (!fp) {
      int e = errno;
      if (fd >= 0) ::close(fd);
      throw FileError(e, text::Sentence(text::N_("Cannot open {file}"), {{"file", path.string()}}));
    }
    source = std::make_shared<FileInputSource>(path.c_str(), fp, true);
  }
  impl_->source = source;
  // qpdf gathers each token whole, and unpacks the chain's cross-reference
  // streams while it opens the file, whole and without a limit: both are
  // measured first.
  scan_tokens(impl_->file);
  impl_->chain = follow_chain(impl_->file, impl_->budget, impl_->measured, reading == Reading::LENIENT, kMaxSections);
  QPDF& q = *impl_->qpdf;
  q.setSuppressWarnings(true);
  q.setAttemptRecovery(reading == Reading::LENIENT);
  try {
    impl_->measure_without_encryption([&] { return std::make_shared<PrefixSource>(impl_->file, impl_->file.size()); });
    q.processInputSource(source);
  } catch (const QPDFExc& e) {
    throw PdfError(e.what());
  }
  try {
    impl_->walk_sections();
  } catch (const QPDFExc& e) {
    if (reading == Reading::STRICT) throw PdfError(e.what());
    impl_->sections_complete = false;
  } catch (const PdfLimitError&) {
    throw;
  } catch (const PdfError&) {
    if (reading == Reading::STRICT) throw;
    impl_->sections_complete = false;
  }
  impl_->drain();
  if (impl_->sections_complete && (impl_->rebuilt || impl_->shifted) && impl_->located_elsewhere()) {
    impl_->reread_located();
  }
  if (!impl_->sections_complete && !impl_->rebuilt) impl_->rebuild();
  // Before anything reads an object inside one.
  measure_object_streams(*impl_->qpdf, impl_->file, impl_->budget, impl_->measured);
  check_warnings();
}

Document::~Document() = default;

QPDF& Document::qpdf() { return *impl_->qpdf; }
const InputFile& Document::file() const { return impl_->file; }
const std::vector<XrefSection>& Document::xref_sections() const { return impl_->sections; }
bool Document::sections_complete() const { return impl_->sections_complete; }

std::uint64_t Document::complete_end() const {
  std::uint64_t end = 0;
  for (const XrefSection& s : impl_->sections) end = std::max(end, s.revision_end);
  return end;
}

std::shared_ptr<InputSource> Document::revision_source(std::uint64_t end, const std::string& name) {
  return impl_->revision_source(end, name);
}

std::shared_ptr<void>& Document::validation_memo(const std::string& name) { return impl_->memos[name]; }

void Document::open_revision(QPDF& q, std::uint64_t end, const std::string& name) {
  impl_->open(q, [&] { return impl_->revision_source(end, name); });
}

UnpackBudget& Document::unpack_budget() { return impl_->budget; }

bool Document::rebuilt() {
  impl_->drain();
  return impl_->rebuilt;
}

const std::vector<QPDFExc>& Document::warnings() {
  impl_->drain();
  return impl_->warnings;
}

std::pair<int, int> Document::version() {
  int v = version_value(impl_->qpdf->getPDFVersion());
  QPDFObjectHandle cv = impl_->qpdf->getRoot().getKey("/Version");
  if (cv.isName()) v = std::max(v, version_value(cv.getName().substr(1)));
  return {v / 10, v % 10};
}

void Document::check_warnings() {
  if (impl_->reading != Reading::STRICT || !impl_->qpdf->anyWarnings()) return;
  std::vector<QPDFExc> w = impl_->qpdf->getWarnings();
  throw PdfError(w.empty() ? std::string("PDF warning") : std::string(w.front().what()));
}

std::optional<QPDFXRefEntry> Document::xref_entry(QPDFObjGen og) {
  impl_->drain();
  // qpdf hands out copies of its whole table: one is kept, until a rebuild.
  if (!impl_->xref || impl_->xref_rebuilt != impl_->rebuilt) {
    impl_->xref = impl_->qpdf->getXRefTable();
    impl_->xref_rebuilt = impl_->rebuilt;
  }
  auto it = impl_->xref->find(og);
  if (it == impl_->xref->end()) return std::nullopt;
  return it->second;
}

QPDFObjectHandle Document::raw_object(QPDFObjGen og) {
  try {
    std::optional<QPDFXRefEntry> entry = xref_entry(og);
    if (!entry || entry->getType() != 1) return QPDFObjectHandle::newNull();
    impl_->source->seek(entry->getOffset(), SEEK_SET);
    QPDFTokenizer tokenizer;
    auto num = tokenizer.readToken(impl_->source, "object");
    auto gen = tokenizer.readToken(impl_->source, "object");
    auto obj = tokenizer.readToken(impl_->source, "object");
    if (!num.isInteger() || !gen.isInteger() || !obj.isWord("obj") || std::stoll(num.getValue()) != og.getObj() ||
        std::stoll(gen.getValue()) != og.getGen()) {
      return QPDFObjectHandle::newNull();
    }
    bool empty = false;
    QPDFObjectHandle o = QPDFObjectHandle::parse(impl_->source, "object", tokenizer, empty, nullptr, impl_->qpdf.get());
    impl_->drain();
    return empty ? QPDFObjectHandle::newNull() : o;
  } catch (const std::exception&) {
    return QPDFObjectHandle::newNull();
  }
}

namespace {

// Whether the object whose bytes `in` reads, up to "endobj" or "stream" (or
// to the end when `whole`), holds a /ByteRange array of more than
// kMaxByteRangeNumbers elements. Tokens as qpdf will read them, keeping
// nothing but the token just read and a count; strings at any length are
// skipped unread: a signature's /Contents is long. A /ByteRange array
// still open where the object's bytes end is refused too: it reads on
// into what follows.
bool absurd_byte_range(syntax::Input& in, bool whole) {
  const syntax::Limits limits{syntax::kMaxWord, UINT64_MAX};
  bool after_key = false;
  int in_range = -1;  // elements counted in the /ByteRange array, -1 outside it
  int nested = 0;     // arrays open inside it
  for (syntax::Token t = syntax::lex(in, limits); t.type != syntax::T::END; t = syntax::lex(in, limits)) {
    if (t.type == syntax::T::COMMENT) continue;
    // A name or word past the limit is one token all the same, as qpdf reads it.
    if (t.too_long) in.skip(syntax::SPACE | syntax::DELIMITER, true);
    if (!whole && (t.is_word("endobj") || t.is_word("stream"))) return false;
    enum {
      OPEN,
      CLOSE,
      NAME,
      OTHER
    } token = t.type == syntax::T::ARRAY_OPEN    ? OPEN
              : t.type == syntax::T::ARRAY_CLOSE ? CLOSE
              : t.type == syntax::T::NAME        ? NAME
                                                 : OTHER;
    if (in_range >= 0) {
      if (token == CLOSE && nested == 0) {
        in_range = -1;
        continue;
      }
      nested += token == OPEN ? 1 : token == CLOSE ? -1 : 0;
      if (++in_range > kMaxByteRangeNumbers) {
        return true;
      }
      continue;
    }
    if (after_key && token == OPEN) in_range = 0;
    after_key = token == NAME && t.text == "/ByteRange";
  }
  return in_range >= 0;
}

}  // namespace

ObjectGuard::ObjectGuard(QPDF& pdf, Document& doc)
    : pdf_(pdf), file_(doc.file()), absurd_at_([&]() -> std::map<std::uint64_t, bool>& {
        std::shared_ptr<void>& slot = doc.validation_memo("objects looked at for their byte ranges");
        if (!slot) slot = std::make_shared<std::map<std::uint64_t, bool>>();
        return *static_cast<std::map<std::uint64_t, bool>*>(slot.get());
      }()) {}

std::optional<std::string> ObjectGuard::refuse(QPDFObjGen og) {
  auto refusal = [] {
    return "The signature's /ByteRange holds more than " + std::to_string(kMaxByteRangeNumbers) +
           " numbers; a byte range is four. It is not read.";
  };
  if (refused_.count(og)) return refusal();
  if (!table_) {
    table_ = pdf_.getXRefTable();
    for (const auto& [key, entry] : *table_) {
      if (entry.getType() == 1) offsets_.push_back(static_cast<std::uint64_t>(entry.getOffset()));
    }
    std::sort(offsets_.begin(), offsets_.end());
  }
  auto it = table_->find(og);
  if (it == table_->end()) return std::nullopt;
  // An object in an object stream is judged with the whole stream.
  QPDFObjGen holder = it->second.getType() == 2 ? QPDFObjGen(it->second.getObjStreamNumber(), 0) : og;
  auto at = it->second.getType() == 2 ? table_->find(holder) : it;
  if (at == table_->end() || at->second.getType() != 1) return std::nullopt;
  auto offset = static_cast<std::uint64_t>(at->second.getOffset());
  auto known = absurd_at_.find(offset);
  if (known == absurd_at_.end()) {
    bool absurd = false;
    if (holder == og) {
      // An object's bytes end where the next one's begin: a scan never runs
      // on through the objects after it, however the object is broken.
      auto next = std::upper_bound(offsets_.begin(), offsets_.end(), offset);
      syntax::FileInput in(file_, offset, next == offsets_.end() ? file_.size() : *next, 1 << 12);
      absurd = absurd_byte_range(in, false);
    } else {
      try {
        QPDFObjectHandle s = pdf_.getObject(holder);
        if (s.isStream()) {
          std::shared_ptr<Buffer> data = s.getStreamData(qpdf_dl_generalized);
          syntax::MemoryInput in({data->getBuffer(), data->getSize()});
          absurd = absurd_byte_range(in, true);
        }
      } catch (const std::exception&) {
        // A stream that does not read is for qpdf to report.
      }
    }
    known = absurd_at_.emplace(offset, absurd).first;
  }
  if (!known->second) return std::nullopt;
  refused_.insert(og);
  return refusal();
}

std::vector<FormField> form_fields(QPDF& pdf, std::vector<UnreadableField>* unreadable, ObjectGuard* guard) {
  std::vector<FormField> out;
  QPDFObjectHandle root = pdf.getRoot();
  QPDFObjectHandle form = root.getKey("/AcroForm");
  if (!form.isDictionary()) return out;
  QPDFObjectHandle fields = form.getKey("/Fields");
  if (!fields.isArray()) return out;
  QPDFObjGen form_container = form.isIndirect() ? form.getObjGen() : root.getObjGen();
  QPDFObjGen fields_container = fields.isIndirect() ? fields.getObjGen() : form_container;

  struct Item {
    QPDFObjectHandle dict;
    std::string parent_name;
    std::optional<std::string> type;
    QPDFObjectHandle value;
    bool value_unreadable;
    QPDFObjGen container;
    int depth;
    std::string value_refused;
  };
  std::vector<Item> stack;
  auto push_kids = [&](QPDFObjectHandle array, QPDFObjGen array_container, const Item* parent,
                       const std::string& parent_name) {
    std::vector<Item> items;
    for (QPDFObjectHandle kid : array.aitems()) {
      std::optional<std::string> refused = guard && kid.isIndirect() ? guard->refuse(kid.getObjGen()) : std::nullopt;
      if (refused || !kid.isDictionary()) {
        if (kid.isIndirect() && unreadable) unreadable->push_back({kid.getObjGen(), parent_name, refused.value_or("")});
        continue;
      }
      if (parent && !kid.hasKey("/T")) continue;  // a widget, not a field
      Item it;
      it.dict = kid;
      it.parent_name = parent_name;
      it.type = parent ? parent->type : std::nullopt;
      it.value = parent ? parent->value : QPDFObjectHandle::newNull();
      it.value_unreadable = parent ? parent->value_unreadable : false;
      it.value_refused = parent ? parent->value_refused : std::string();
      it.container = kid.isIndirect() ? kid.getObjGen() : array_container;
      it.depth = parent ? parent->depth + 1 : 0;
      items.push_back(it);
    }
    for (auto i = items.rbegin(); i != items.rend(); ++i) stack.push_back(*i);
  };
  push_kids(fields, fields_container, nullptr, std::string());

  std::set<QPDFObjGen> seen;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.depth > kMaxFieldDepth) throw PdfError("Form fields nested too deeply");
    if (it.dict.isIndirect() && !seen.insert(it.dict.getObjGen()).second) {
      throw PdfError("Loop in the form's field tree");
    }
    FormField f;
    QPDFObjectHandle t = it.dict.getKey("/T");
    std::string partial = t.isString() ? t.getUTF8Value() : std::string();
    f.name = it.parent_name.empty() ? partial : partial.empty() ? it.parent_name : it.parent_name + "." + partial;
    QPDFObjectHandle ft = it.dict.getKey("/FT");
    f.type = ft.isName() ? std::optional<std::string>(ft.getName()) : it.type;
    QPDFObjectHandle v = it.dict.getKey("/V");
    std::optional<std::string> refused = guard && v.isIndirect() ? guard->refuse(v.getObjGen()) : std::nullopt;
    if (refused) {
      f.value = QPDFObjectHandle::newNull();
      f.value_unreadable = true;
      f.value_refused = *refused;
    } else {
      f.value = v.isNull() ? it.value : v;
      f.value_unreadable = v.isNull() ? (v.isIndirect() || it.value_unreadable) : false;
      if (v.isNull()) f.value_refused = it.value_refused;
    }
    f.dict = it.dict;
    f.container = it.container;
    QPDFObjectHandle kids = it.dict.getKey("/Kids");
    f.terminal = true;
    if (kids.isArray()) {
      for (QPDFObjectHandle k : kids.aitems()) {
        if (k.isDictionary() && k.hasKey("/T")) f.terminal = false;
      }
    }
    out.push_back(f);
    if (!f.terminal) {
      Item self = it;
      self.type = f.type;
      self.value = f.value;
      self.value_unreadable = f.value_unreadable;
      self.value_refused = f.value_refused;
      push_kids(kids, kids.isIndirect() ? kids.getObjGen() : it.container, &self, f.name);
    }
  }
  return out;
}

namespace {

// Local time at `t`, formatted by `fmt` (six int fields: year .. second),
// then "Z" or the UTC offset as `offset_fmt` (sign, hours, minutes).
std::string local_date(std::time_t t, const char* fmt, const char* offset_fmt) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, offset_fmt, sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

}  // namespace

std::string pdf_date(std::time_t t) { return local_date(t, "D:%04d%02d%02d%02d%02d%02d", "%c%02ld'%02ld'"); }

std::string xmp_date(std::time_t t) { return local_date(t, "%04d-%02d-%02dT%02d:%02d:%02d", "%c%02ld:%02ld"); }

}  // namespace pdfsig
