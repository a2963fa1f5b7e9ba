// The revisions after a signed one, read from their bytes alone. A viewer
// that meets a pointer missing its section, an object where no entry says,
// two definitions of one number or a stream that does not end where its
// length says repairs the file its own way (qpdf, poppler and MuPDF each
// rebuild or guess differently), so what it shows depends on the reader.
// This reader accepts a revision only when its syntax leaves no choice:
// it reads each cross-reference section where it is named, then the
// revision's body in order from its first byte to that section, and checks
// that what it found is exactly what the section lists, and that qpdf,
// whose reading the comparison uses, lists the same.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "pdfsig/tokenizer.h"
#include "pdfsig/validate.h"

namespace pdfsig {
namespace {

// Blocks read from the file: a body in large ones; a section, whose end is
// not known before it is read, in blocks that grow from small, so that
// little of the revision after it is read with it.
constexpr std::size_t kBodyBlock = syntax::FileInput::kMaxBlock;
constexpr std::size_t kSectionBlock = 1 << 12;
constexpr std::size_t kPeekBlock = 1 << 10;
constexpr std::size_t kInflateBlock = 1 << 16;
constexpr int kMaxDepth = 100;                  // nesting inside one object
constexpr std::size_t kMaxKeys = 4096;          // keys of one dictionary
constexpr std::size_t kMaxCaptured = 1 << 20;   // values kept of the entries read
constexpr std::uint64_t kMaxObjects = 1 << 23;  // object numbers and entries of one section
constexpr std::size_t kMaxReasons = 4;          // per revision

// A reason found while reading: where, and what.
struct Unreadable : std::runtime_error {
  Unreadable(std::uint64_t at, const std::string& what)
      : std::runtime_error("at byte " + std::to_string(at) + ": " + what) {}
};

using syntax::FileInput;
using syntax::Input;
using syntax::T;
using syntax::Token;

// ---------------------------------------------------------------------------
// Bytes in order

// A stream's data as written: the next `length` bytes of a file input.
// Positions count from the data's start.
class SliceInput final : public Input {
 public:
  SliceInput(FileInput& in, std::uint64_t length) : in_(in), left_(length) {}

 private:
  bool more() override {
    base_ += at_;
    at_ = size_ = 0;
    if (left_ == 0) return false;
    std::span<const std::uint8_t> s = in_.take(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kInflateBlock)));
    if (s.empty()) throw Unreadable(in_.pos(), "the file ends inside a stream");
    left_ -= s.size();
    buf_ = s.data();
    size_ = s.size();
    return true;
  }
  FileInput& in_;
  std::uint64_t left_;
};

// A stream's data decompressed (zlib, /FlateDecode): the next `length`
// bytes of a file input inflated, at most kMaxUnpackedStream bytes, each
// counted in the document's budget under `at`, where the stream's object
// begins (as the opening counts it). Positions count from the decoded
// data's start.
class InflateInput final : public Input {
 public:
  InflateInput(FileInput& in, std::uint64_t length, UnpackBudget& budget, std::uint64_t at)
      : in_(in), left_(length), start_(in.pos()), budget_(budget), at_object_(at) {
    if (inflateInit(&zs_) != Z_OK) throw Unreadable(start_, "zlib cannot start");
  }
  ~InflateInput() override { inflateEnd(&zs_); }

 private:
  bool more() override {
    base_ += at_;
    at_ = size_ = 0;
    if (done_) return false;
    out_.resize(kInflateBlock);
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    while (zs_.avail_out == out_.size()) {
      if (zs_.avail_in == 0) {
        std::span<const std::uint8_t> s =
            left_ ? in_.take(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kInflateBlock)))
                  : std::span<const std::uint8_t>();
        if (s.empty()) throw Unreadable(start_, "compressed data that ends before its stream does");
        left_ -= s.size();
        zs_.next_in =
            const_cast<Bytef*>(s.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast): zlib reads it only
        zs_.avail_in = static_cast<uInt>(s.size());
      }
      int r = inflate(&zs_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        done_ = true;
        break;
      }
      if (r != Z_OK) throw Unreadable(start_, "compressed data that does not decompress");
    }
    size_ = out_.size() - zs_.avail_out;
    total_ += size_;
    if (total_ > kMaxUnpackedStream) throw Unreadable(start_, "a stream that decompresses to more than 64 MiB");
    budget_.charge(at_object_, total_);
    buf_ = out_.data();
    return size_ > 0;
  }

  FileInput& in_;
  std::uint64_t left_;
  std::uint64_t start_;
  UnpackBudget& budget_;
  std::uint64_t at_object_;
  z_stream zs_{};
  std::vector<std::uint8_t> out_;
  std::uint64_t total_ = 0;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// Tokens

// Tokens with a little lookahead (for "N G R").
class Lexer {
 public:
  explicit Lexer(Input& in) : in_(in) {}
  // A token that does not read is the reason the revision does not.
  Token next() {
    if (ahead_.empty()) {
      Token t = syntax::lex(in_);
      if (t.type == T::BAD) throw Unreadable(t.pos, t.error);
      return t;
    }
    Token t = std::move(ahead_.front());
    ahead_.pop_front();
    return t;
  }
  // The next token that is not a comment; a comment that a reader looking
  // for the end of a revision could take for one is refused.
  Token next_value() {
    while (true) {
      Token t = next();
      if (t.type != T::COMMENT) return t;
      if (t.marks) throw Unreadable(t.pos, "a comment holding %%EOF or startxref");
    }
  }
  void push_back(Token t) { ahead_.push_front(std::move(t)); }
  // The input, for raw reading after a token: nothing may be read ahead.
  Input& raw() {
    if (!ahead_.empty()) throw Unreadable(ahead_.front().pos, "bytes read ahead");  // a fault of ours
    return in_;
  }

 private:
  Input& in_;
  std::deque<Token> ahead_;
};

// ---------------------------------------------------------------------------
// Values

// What the audit keeps of a dictionary entry it needs.
struct Val {
  enum Kind { OTHER, INT, NAME, REF, ARRAY, DICT } kind = OTHER;
  std::uint64_t i = 0;  // INT (non-negative), REF's number
  std::uint64_t g = 0;  // REF's generation
  std::string name;
  std::vector<Val> items;         // ARRAY; DICT: the values of `keys`
  std::vector<std::string> keys;  // DICT
  const Val* get(std::string_view key) const {
    for (std::size_t at = 0; at < keys.size(); ++at) {
      if (keys[at] == key) return &items[at];
    }
    return nullptr;
  }
};

// The keys of an object's own dictionary that the audit reads.
bool wanted(const std::string& key) {
  static const std::set<std::string> keys = {"/Length", "/Type",  "/N",    "/First", "/Filter",  "/DecodeParms",
                                             "/W",      "/Index", "/Size", "/Prev",  "/XRefStm", "/Extends"};
  return keys.count(key) != 0;
}

// One value (its first token `t` read), kept in `out` when given.
class ValueParser {
 public:
  // The numbers in `watched` that the values name go to `named`, when given.
  explicit ValueParser(Lexer& lx, const std::vector<std::uint32_t>* watched = nullptr,
                       std::vector<std::uint32_t>* named = nullptr)
      : lx_(lx), watched_(watched && !watched->empty() ? watched : nullptr), named_(named) {}

  // The object's value; when it is a dictionary, the entries that the
  // audit reads go to `top` (when given).
  void object(Token t, Val* top, bool& is_dict) {
    is_dict = t.type == T::DICT_OPEN;
    value(std::move(t), 0, is_dict ? top : nullptr, true);
  }

 private:
  void keep() {
    if (++captured_ > kMaxCaptured) throw Unreadable(0, "too many values in one object");
  }

  void value(Token t, int depth, Val* out, bool top) {
    if (depth > kMaxDepth) throw Unreadable(t.pos, "objects nested deeper than every reader allows");
    switch (t.type) {
      case T::INTEGER: {
        Token b = lx_.next();
        if (b.is_uint()) {
          Token c = lx_.next();
          if (c.is_word("R")) {
            if (t.negative || t.value == 0 || t.value >= kMaxObjects || b.value > 65535) {
              throw Unreadable(t.pos, "a reference to an impossible object");
            }
            if (watched_ && std::binary_search(watched_->begin(), watched_->end(), t.value))
              named_->push_back(static_cast<std::uint32_t>(t.value));
            if (out) {
              out->kind = Val::REF;
              out->i = t.value;
              out->g = b.value;
            }
            return;
          }
          lx_.push_back(std::move(c));
        }
        lx_.push_back(std::move(b));
        if (out && !t.negative) {
          out->kind = Val::INT;
          out->i = t.value;
        }
        return;
      }
      case T::REAL:
      case T::STRING: return;
      case T::NAME:
        if (out) {
          out->kind = Val::NAME;
          out->name = t.text;
        }
        return;
      case T::KEYWORD:
        if (t.text == "true" || t.text == "false" || t.text == "null") return;
        throw Unreadable(t.pos, "\"" + t.text + "\" inside an object");
      case T::ARRAY_OPEN:
        if (out) out->kind = Val::ARRAY;
        while (true) {
          Token n = lx_.next_value();
          if (n.type == T::ARRAY_CLOSE) return;
          if (n.type == T::END) throw Unreadable(t.pos, "an array that does not end");
          Val* item = nullptr;
          if (out) {
            keep();
            out->items.emplace_back();
            item = &out->items.back();
          }
          value(std::move(n), depth + 1, item, false);
        }
      case T::DICT_OPEN: {
        if (out) out->kind = Val::DICT;
        std::set<std::string> keys;
        while (true) {
          Token k = lx_.next_value();
          if (k.type == T::DICT_CLOSE) return;
          if (k.type == T::END) throw Unreadable(t.pos, "a dictionary that does not end");
          if (k.type != T::NAME) throw Unreadable(k.pos, "a dictionary key that is not a name");
          // Readers differ on which of two equal keys counts.
          if (!keys.insert(k.text).second) throw Unreadable(k.pos, "a dictionary with the key " + k.text + " twice");
          if (keys.size() > kMaxKeys) throw Unreadable(t.pos, "a dictionary with too many keys");
          Token v = lx_.next_value();
          if (v.type == T::DICT_CLOSE || v.type == T::END)
            throw Unreadable(k.pos, "the key " + k.text + " without a value");
          Val* slot = nullptr;
          if (out && (!top || wanted(k.text))) {
            keep();
            out->keys.push_back(k.text);
            out->items.emplace_back();
            slot = &out->items.back();
          }
          value(std::move(v), depth + 1, slot, false);
        }
      }
      case T::END: throw Unreadable(t.pos, "an object cut short");
      default: throw Unreadable(t.pos, "an object that does not parse");
    }
  }

  Lexer& lx_;
  const std::vector<std::uint32_t>* watched_;  // sorted
  std::vector<std::uint32_t>* named_;
  std::size_t captured_ = 0;
};

// The single value `v` as a non-negative integer.
std::optional<std::uint64_t> uint_of(const Val* v) {
  if (!v || v->kind != Val::INT) return std::nullopt;
  return v->i;
}

// One end of line, consumed: CR LF, LF or CR.
bool end_of_line(Input& in) {
  int c = in.peek();
  if (c == '\r') {
    in.get();
    if (in.peek() == '\n') in.get();
    return true;
  }
  if (c == '\n') {
    in.get();
    return true;
  }
  return false;
}

void skip_blanks(Input& in) {
  while (in.peek() == ' ' || in.peek() == '\t') in.get();
}

// The stream's filter: none or /FlateDecode, with a PNG predictor (its
// columns) or none. Anything else is read differently by different readers
// or not at all.
struct Filter {
  bool flate = false;
  int predictor = 1;
  std::uint64_t columns = 1;
};
Filter filter_of(const Val& dict, std::uint64_t at) {
  Filter f;
  const Val* filter = dict.get("/Filter");
  const Val* parms = dict.get("/DecodeParms");
  if (filter && filter->kind == Val::ARRAY) {
    if (filter->items.size() > 1) throw Unreadable(at, "a stream with more than one filter");
    filter = filter->items.empty() ? nullptr : &filter->items[0];
    if (parms && parms->kind == Val::ARRAY) parms = parms->items.empty() ? nullptr : &parms->items[0];
  }
  if (filter) {
    if (filter->kind != Val::NAME || filter->name != "/FlateDecode")
      throw Unreadable(at, "a stream with a filter other than /FlateDecode");
    f.flate = true;
  }
  if (parms && parms->kind == Val::DICT && f.flate) {
    for (std::size_t i = 0; i < parms->keys.size(); ++i) {
      const std::string& k = parms->keys[i];
      std::optional<std::uint64_t> n = uint_of(&parms->items[i]);
      if (!n) throw Unreadable(at, "decode parameters that are not numbers");
      if (k == "/Predictor") {
        if (*n != 1 && (*n < 10 || *n > 15)) throw Unreadable(at, "a predictor other than PNG's");
        f.predictor = static_cast<int>(*n);
      } else if (k == "/Columns") {
        f.columns = *n;
      } else if (!(k == "/Colors" && *n == 1) && !(k == "/BitsPerComponent" && *n == 8)) {
        throw Unreadable(at, "decode parameters other than PNG predictors of one 8-bit colour");
      }
    }
  } else if (parms && parms->kind != Val::OTHER) {
    throw Unreadable(at, "decode parameters that are not a dictionary");
  }
  return f;
}

// ---------------------------------------------------------------------------
// Pointers

// White space a pointer may land on before what it names: every reader
// skips it there. NUL is left out: qpdf does not skip it before "xref".
bool pointer_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The bytes [from, to) of the file are such white space only.
bool only_space(const InputFile& file, std::uint64_t from, std::uint64_t to) {
  if (to < from || to - from > kPeekBlock) return false;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(to - from));
  if (file.read_cached(from, bytes) != bytes.size()) return false;
  return std::all_of(bytes.begin(), bytes.end(), pointer_space);
}

// ---------------------------------------------------------------------------
// Cross-reference sections

// A cross-reference section read where it is named.
struct Section {
  bool ok = false;
  XrefKind kind = XrefKind::TABLE;
  std::uint64_t offset = 0;
  std::int64_t shift = 0;
  std::vector<AuditEntry> entries;   // in use, by number
  std::vector<std::uint32_t> freed;  // listed free, by number (0 left out)
  std::uint64_t listed = 0;          // entries, free or in use
  std::optional<std::uint64_t> prev;
  std::uint64_t startxref = 0;
  std::uint64_t size = 0;
  std::uint64_t eof = 0;  // just past "%%EOF"
  std::uint64_t end = 0;  // and its end of line
  // The cross-reference streams read with the section: where each object is.
  struct Own {
    std::uint64_t at = 0, end = 0;
    std::uint32_t number = 0;
    std::uint16_t generation = 0;
    std::uint64_t length = 0;  // of its data
  };
  std::vector<Own> own;
  bool exact = true;  // its /XRefStm names its stream's first byte
  std::string reason;
};

const AuditEntry* find_entry(const std::vector<AuditEntry>& entries, std::uint64_t number) {
  auto it = std::lower_bound(entries.begin(), entries.end(), number,
                             [](const AuditEntry& e, std::uint64_t n) { return e.number < n; });
  return it != entries.end() && it->number == number ? &*it : nullptr;
}

bool lists(const std::vector<std::uint32_t>& numbers, std::uint64_t number) {
  return std::binary_search(numbers.begin(), numbers.end(), number);
}

// Sorts the entries in use and the free numbers; a number listed twice,
// in use or free, is refused. Object 0, always free, is left out then.
void sort_entries(std::vector<AuditEntry>& entries, std::vector<std::uint32_t>& freed, std::uint64_t at,
                  const char* where) {
  std::sort(entries.begin(), entries.end(),
            [](const AuditEntry& a, const AuditEntry& b) { return a.number < b.number; });
  std::sort(freed.begin(), freed.end());
  auto twice = [&](std::uint32_t n) {
    throw Unreadable(at, "object " + std::to_string(n) + " listed twice in " + where);
  };
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].number == entries[i - 1].number) twice(entries[i].number);
  }
  for (std::size_t i = 1; i < freed.size(); ++i) {
    if (freed[i] == freed[i - 1]) twice(freed[i]);
  }
  for (std::uint32_t n : freed) {
    if (find_entry(entries, n)) twice(n);
  }
  if (!freed.empty() && freed.front() == 0) freed.erase(freed.begin());
}

// More entries than kMaxEntries, refused before they are read.
void check_count(std::uint64_t count, std::uint64_t at) {
  if (count > kMaxEntries) {
    throw Unreadable(at, "a cross-reference section listing more than " + std::to_string(kMaxEntries) + " objects");
  }
}

// "N G obj" whose first token `t` was read; returns N and G.
std::pair<std::uint32_t, std::uint16_t> object_header(Lexer& lx, const Token& t) {
  Token g = lx.next();
  Token o = lx.next();
  if (!t.is_uint() || !g.is_uint() || !o.is_word("obj")) throw Unreadable(t.pos, "bytes that are not an object");
  if (t.value == 0 || t.value >= kMaxObjects || g.value > 65535)
    throw Unreadable(t.pos, "an object of an impossible number");
  return {static_cast<std::uint32_t>(t.value), static_cast<std::uint16_t>(g.value)};
}

// After a stream's data: white space, "endstream", "endobj".
void stream_end(Lexer& lx, std::uint64_t at) {
  Token e = lx.next();
  if (!e.is_word("endstream")) throw Unreadable(at, "a stream that does not end where its /Length says");
  if (!lx.next_value().is_word("endobj")) throw Unreadable(at, "an object without endobj");
}

// "stream" and its end of line, read after the dictionary.
std::uint64_t stream_start(Lexer& lx, std::uint64_t at) {
  Input& in = lx.raw();
  if (!end_of_line(in)) throw Unreadable(at, "stream not followed by an end of line");
  return in.pos();
}

// A cross-reference stream object whose header token `t` was read at `at`:
// its entries (by number), /Prev and /Size; the input is left after endobj.
struct XrefStream {
  std::vector<AuditEntry> entries;
  std::vector<std::uint32_t> freed;
  std::uint64_t listed = 0;
  std::optional<std::uint64_t> prev;
  std::uint64_t size = 0;
  Section::Own own;
};
XrefStream read_xref_stream(FileInput& in, Lexer& lx, const Token& t, UnpackBudget& budget) {
  XrefStream out;
  auto [number, generation] = object_header(lx, t);
  out.own = {t.pos, 0, number, generation};
  Val dict;
  bool is_dict = false;
  ValueParser(lx).object(lx.next_value(), &dict, is_dict);
  const Val* type = dict.get("/Type");
  if (!is_dict || !type || type->kind != Val::NAME || type->name != "/XRef") {
    throw Unreadable(t.pos, "no cross-reference stream where one is named");
  }
  if (!lx.next_value().is_word("stream")) throw Unreadable(t.pos, "a cross-reference stream without data");
  std::optional<std::uint64_t> length = uint_of(dict.get("/Length"));
  std::optional<std::uint64_t> size = uint_of(dict.get("/Size"));
  const Val* w = dict.get("/W");
  if (!length || !size || *size > kMaxObjects)
    throw Unreadable(t.pos, "a cross-reference stream without a direct /Length or /Size");
  out.size = *size;
  if (const Val* prev = dict.get("/Prev")) {
    out.prev = uint_of(prev);
    if (!out.prev) throw Unreadable(t.pos, "a /Prev that is not a number");
  }
  if (!w || w->kind != Val::ARRAY || w->items.size() != 3)
    throw Unreadable(t.pos, "a cross-reference stream without /W");
  std::uint64_t widths[3], row = 0;
  for (int i = 0; i < 3; ++i) {
    std::optional<std::uint64_t> v = uint_of(&w->items[static_cast<std::size_t>(i)]);
    if (!v || *v > 8) throw Unreadable(t.pos, "a /W field wider than 8 bytes");
    widths[i] = *v;
    row += *v;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  if (const Val* index = dict.get("/Index")) {
    if (index->kind != Val::ARRAY || index->items.size() % 2) throw Unreadable(t.pos, "a malformed /Index");
    for (std::size_t i = 0; i < index->items.size(); i += 2) {
      std::optional<std::uint64_t> first = uint_of(&index->items[i]), count = uint_of(&index->items[i + 1]);
      if (!first || !count || *first > kMaxObjects || *count > kMaxObjects)
        throw Unreadable(t.pos, "a malformed /Index");
      ranges.emplace_back(*first, *count);
    }
  } else {
    ranges.emplace_back(0, *size);
  }
  std::uint64_t rows = 0;
  for (const auto& r : ranges) rows += r.second;
  if (row == 0) throw Unreadable(t.pos, "a cross-reference stream of impossible size");
  check_count(rows, t.pos);
  out.listed = rows;
  Filter filter = filter_of(dict, t.pos);
  bool png = filter.predictor >= 10;
  if (png && filter.columns != row) throw Unreadable(t.pos, "predictor columns other than the entries' width");

  std::uint64_t data = stream_start(lx, t.pos);
  if (data + *length > in.limit()) throw Unreadable(t.pos, "a stream longer than the file");
  {
    std::unique_ptr<Input> dec;
    if (filter.flate) {
      dec = std::make_unique<InflateInput>(in, *length, budget, t.pos);
    } else {
      dec = std::make_unique<SliceInput>(in, *length);
    }
    std::vector<std::uint8_t> prior(static_cast<std::size_t>(row), 0), cur(static_cast<std::size_t>(row));

    for (const auto& [first, count] : ranges) {
      for (std::uint64_t j = 0; j < count; ++j) {
        int tag = png ? dec->get() : 0;
        if (tag < 0 || tag > 4) throw Unreadable(t.pos, "cross-reference stream data that does not decode");
        for (std::size_t b = 0; b < cur.size(); ++b) {
          int c = dec->get();
          if (c < 0) throw Unreadable(t.pos, "cross-reference stream data shorter than its /Index");
          int left = b ? cur[b - 1] : 0, up = prior[b], corner = b ? prior[b - 1] : 0;
          switch (tag) {
            case 1: c += left; break;
            case 2: c += up; break;
            case 3: c += (left + up) / 2; break;
            case 4: {
              int p = left + up - corner, pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - corner);
              c += (pa <= pb && pa <= pc) ? left : pb <= pc ? up : corner;
              break;
            }
            default: break;
          }
          cur[b] = static_cast<std::uint8_t>(c);
        }
        std::uint64_t field[3] = {0, 0, 0};
        std::size_t b = 0;
        for (int f = 0; f < 3; ++f) {
          for (std::uint64_t k = 0; k < widths[f]; ++k) field[f] = (field[f] << 8) | cur[b++];
        }
        if (widths[0] == 0) field[0] = 1;
        AuditEntry e;
        e.number = static_cast<std::uint32_t>(first + j);
        e.type = static_cast<std::uint8_t>(field[0]);
        if (field[0] > 2) throw Unreadable(t.pos, "a cross-reference entry of an unknown type");
        if (field[0] == 2) {
          e.offset = field[1];
          e.index = static_cast<std::uint32_t>(std::min<std::uint64_t>(field[2], UINT32_MAX));
        } else {
          if (field[2] > 65535) throw Unreadable(t.pos, "a generation above 65535");
          e.offset = field[1];
          e.generation = static_cast<std::uint16_t>(field[2]);
        }
        if (e.type == 0) {
          out.freed.push_back(e.number);
        } else {
          out.entries.push_back(e);
        }
        std::swap(prior, cur);
      }
    }
    if (dec->peek() >= 0) throw Unreadable(t.pos, "cross-reference stream data longer than its /Index");
  }
  in.seek(data + *length);
  stream_end(lx, t.pos);
  out.own.end = in.pos();
  out.own.length = *length;
  sort_entries(out.entries, out.freed, t.pos, "a cross-reference stream");
  return out;
}

// The trailer's end: startxref, its value, "%%EOF" and one end of line.
void read_tail(Lexer& lx, Section& s) {
  Token t = lx.next_value();
  if (!t.is_word("startxref")) throw Unreadable(t.pos, "no startxref after the cross-reference section");
  Token v = lx.next();
  if (!v.is_uint()) throw Unreadable(v.pos, "a startxref without its offset");
  s.startxref = v.value;
  Token eof = lx.next();
  std::string text = eof.text;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (eof.type != T::COMMENT || text != "%%EOF") throw Unreadable(v.end, "no %%EOF after startxref");
  Input& in = lx.raw();
  s.eof = in.pos();
  end_of_line(in);
  s.end = in.pos();
}

// A classic table at `s.offset` (its keyword read), with its trailer and a
// hybrid's /XRefStm stream.
void read_table(const InputFile& file, Lexer& lx, Section& s, UnpackBudget& budget) {
  Input& raw = lx.raw();
  skip_blanks(raw);
  if (!end_of_line(raw)) throw Unreadable(s.offset, "xref not followed by an end of line");
  Token t;
  while (!(t = lx.next()).is_word("trailer")) {
    Token count = lx.next();
    if (!t.is_uint() || !count.is_uint())
      throw Unreadable(t.pos, "a cross-reference table with bytes that are not an entry");
    if (t.value + count.value > kMaxObjects)
      throw Unreadable(t.pos, "a cross-reference subsection of impossible numbers");
    s.listed += count.value;
    check_count(s.listed, t.pos);
    Input& r = lx.raw();
    skip_blanks(r);
    if (!end_of_line(r)) throw Unreadable(count.end, "a subsection header not ended by an end of line");
    for (std::uint64_t j = 0; j < count.value; ++j) {
      std::uint64_t at = r.pos();
      char e[20];
      for (char& c : e) {
        int b = r.get();
        if (b < 0) throw Unreadable(at, "a cross-reference table cut short");
        c = static_cast<char>(b);
      }
      std::uint64_t offset = 0, gen = 0;
      bool ok = e[10] == ' ' && e[16] == ' ' && (e[17] == 'n' || e[17] == 'f') &&
                ((e[18] == ' ' && (e[19] == '\n' || e[19] == '\r')) || (e[18] == '\r' && e[19] == '\n'));
      for (int i = 0; i < 10 && ok; ++i) {
        ok = e[i] >= '0' && e[i] <= '9';
        offset = offset * 10 + static_cast<std::uint64_t>(e[i] - '0');
      }
      for (int i = 11; i < 16 && ok; ++i) {
        ok = e[i] >= '0' && e[i] <= '9';
        gen = gen * 10 + static_cast<std::uint64_t>(e[i] - '0');
      }
      if (!ok || gen > 65535)
        throw Unreadable(at, "a cross-reference entry that is not 20 bytes of the form \"nnnnnnnnnn ggggg n\"");
      AuditEntry entry;
      entry.number = static_cast<std::uint32_t>(t.value + j);
      entry.generation = static_cast<std::uint16_t>(gen);
      entry.offset = offset;
      if (e[17] == 'f') {
        s.freed.push_back(entry.number);
        continue;
      }
      if (s.shift != 0) {
        if (static_cast<std::int64_t>(offset) < s.shift) throw Unreadable(at, "an entry before the file's start");
        entry.offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(offset) - s.shift);
      }
      s.entries.push_back(entry);
    }
  }
  Val dict;
  bool is_dict = false;
  ValueParser(lx).object(lx.next_value(), &dict, is_dict);
  if (!is_dict) throw Unreadable(t.pos, "a trailer that is not a dictionary");
  std::optional<std::uint64_t> size = uint_of(dict.get("/Size"));
  if (!size || *size > kMaxObjects) throw Unreadable(t.pos, "a trailer without a direct /Size");
  s.size = *size;
  if (const Val* prev = dict.get("/Prev")) {
    s.prev = uint_of(prev);
    if (!s.prev) throw Unreadable(t.pos, "a /Prev that is not a number");
  }
  sort_entries(s.entries, s.freed, s.offset, "a cross-reference table");
  read_tail(lx, s);

  const Val* xrefstm = dict.get("/XRefStm");
  if (!xrefstm) return;
  std::optional<std::uint64_t> at = uint_of(xrefstm);
  if (!at || *at >= s.offset) throw Unreadable(t.pos, "an /XRefStm that does not point before its table");
  FileInput sin(file, *at, s.offset, kSectionBlock);
  Lexer slx(sin);
  Token first = slx.next();
  if (first.pos != *at) {
    if (first.type == T::COMMENT || !only_space(file, *at, first.pos))
      throw Unreadable(*at, "no cross-reference stream where /XRefStm says");
    s.exact = false;
  }
  XrefStream x = read_xref_stream(sin, slx, first, budget);
  if (x.size > s.size) s.size = x.size;
  s.own.push_back(x.own);
  s.listed += x.listed;
  check_count(s.listed, *at);
  // The table first, the stream for numbers the table leaves free or out;
  // a number both list in use, both must list alike.
  std::vector<AuditEntry> only_stream;
  std::vector<std::uint32_t> taken, only_free;  // the table's free numbers the stream lists in use
  for (const AuditEntry& e : x.entries) {
    if (const AuditEntry* in_table = find_entry(s.entries, e.number)) {
      if (e.type == in_table->type && e.offset == in_table->offset && e.generation == in_table->generation) continue;
      throw Unreadable(*at, "object " + std::to_string(e.number) + " listed differently by the table and its /XRefStm");
    }
    if (lists(s.freed, e.number)) taken.push_back(e.number);
    only_stream.push_back(e);
  }
  for (std::uint32_t n : x.freed) {
    if (!find_entry(s.entries, n) && !lists(s.freed, n)) only_free.push_back(n);
  }
  s.entries.insert(s.entries.end(), only_stream.begin(), only_stream.end());
  std::sort(s.entries.begin(), s.entries.end(),
            [](const AuditEntry& a, const AuditEntry& b) { return a.number < b.number; });
  std::erase_if(s.freed, [&](std::uint32_t n) { return lists(taken, n); });
  s.freed.insert(s.freed.end(), only_free.begin(), only_free.end());
  std::sort(s.freed.begin(), s.freed.end());
}

Section read_section(const InputFile& file, std::uint64_t offset, std::int64_t shift, UnpackBudget& budget) {
  Section s;
  s.offset = offset;
  s.shift = shift;
  try {
    FileInput in(file, offset, file.size(), kSectionBlock);
    Lexer lx(in);
    Token t = lx.next();
    if (t.pos != offset) throw Unreadable(offset, "no cross-reference section");
    if (t.is_word("xref")) {
      s.kind = XrefKind::TABLE;
      read_table(file, lx, s, budget);
    } else if (t.type == T::INTEGER) {
      s.kind = XrefKind::STREAM;
      XrefStream x = read_xref_stream(in, lx, t, budget);
      s.entries = std::move(x.entries);
      s.freed = std::move(x.freed);
      s.listed = x.listed;
      s.prev = x.prev;
      s.size = x.size;
      s.own.push_back(x.own);
      read_tail(lx, s);
    } else {
      throw Unreadable(offset, "no cross-reference section");
    }
    if (!s.entries.empty() && s.entries.front().number == 0) throw Unreadable(offset, "object 0 listed in use");
    auto in_use = std::lower_bound(s.entries.begin(), s.entries.end(), s.size,
                                   [](const AuditEntry& e, std::uint64_t n) { return e.number < n; });
    auto free = std::lower_bound(s.freed.begin(), s.freed.end(), s.size);
    if (in_use != s.entries.end() || free != s.freed.end()) {
      std::uint64_t over = std::min<std::uint64_t>(in_use != s.entries.end() ? in_use->number : UINT64_MAX,
                                                   free != s.freed.end() ? *free : UINT64_MAX);
      throw Unreadable(offset, "object " + std::to_string(over) + " listed at or above /Size");
    }
    s.ok = true;
  } catch (const Unreadable& e) {
    s.reason = std::string("its cross-reference section ") + e.what();
  }
  return s;
}

// ---------------------------------------------------------------------------
// Bodies

// The /Length of stream `stream` given by reference to `number` `generation`,
// as the revision being read defines it and as the whole file reads that
// stream; none with the reason in `why`.
using LengthOf = std::function<std::optional<std::uint64_t>(std::uint32_t stream, std::uint32_t number,
                                                            std::uint16_t generation, std::string& why)>;

struct Body {
  std::vector<std::string> reasons;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> stream_lengths;  // by number
  bool exact = true;                                                    // every entry names its object's first byte
  std::optional<std::uint64_t> unnamed_xref;                            // a cross-reference stream no pointer names
  // The numbers looked for in references (sorted), and each object that
  // names one (object, number).
  std::vector<std::uint32_t> watched;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> naming;
};

// Reads the body of a revision: [start, the section), in order.
class BodyReader {
 public:
  // References to the numbers in `watched` are noted.
  BodyReader(const InputFile& file, std::uint64_t start, const Section& section, bool encrypted,
             const LengthOf& length_of, const std::vector<std::uint32_t>& watched, UnpackBudget& budget)
      : file_(file),
        in_(file, start, section.offset, kBodyBlock),
        lx_(in_),
        start_(start),
        section_(section),
        entries_(section.entries),
        seen_(section.entries.size(), 0),
        encrypted_(encrypted),
        length_of_(length_of),
        budget_(budget) {
    body_.watched = watched;
  }

  Body read() {
    std::uint64_t last_end = start_;
    try {
      // A cross-reference stream that lists itself.
      for (const Section::Own& own : section_.own) {
        if (own.at == section_.offset && find_entry(entries_, own.number))
          listed(own.number, own.generation, own.at, start_);
      }
      std::uint64_t gap = start_;  // where the white space before the next token starts
      while (true) {
        Token t = lx_.next();
        if (t.type == T::END) break;
        last_end = t.end;
        if (t.type == T::COMMENT) {
          if (t.marks) throw Unreadable(t.pos, "a comment holding %%EOF or startxref");
          gap = t.end;
          continue;
        }
        last_end = gap = object(t, gap);
      }
      if (last_end == section_.offset && section_.offset != start_) {
        throw Unreadable(last_end, "the cross-reference section runs into the object before it");
      }
    } catch (const Unreadable& e) {
      reason(e.what());
      return finished();
    }
    // Every entry in use lands on an object of this body.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const AuditEntry& e = entries_[i];
      if (seen_[i]) continue;
      std::string n = "object " + std::to_string(e.number) + " " + std::to_string(e.generation);
      if (e.type == 1) {
        reason("the entry of " + n + " points at byte " + std::to_string(e.offset) +
               ", where its revision has no such object");
      } else {
        reason("the entry of object " + std::to_string(e.number) + " names place " + std::to_string(e.index) +
               " of object stream " + std::to_string(e.offset) + ", which its revision does not hold");
      }
    }
    for (const Section::Own& own : section_.own) {
      if (own.at < section_.offset && !own_seen_.count(own.at)) {
        reason("the /XRefStm stream at byte " + std::to_string(own.at) +
               " does not lie between the objects of its revision");
      }
    }
    return finished();
  }

 private:
  Body finished() {
    std::sort(body_.stream_lengths.begin(), body_.stream_lengths.end());
    return std::move(body_);
  }

  void reason(const std::string& r) {
    if (body_.reasons.size() < kMaxReasons) body_.reasons.push_back(r);
  }

  // The watched numbers that object `number`, just read, names.
  void note(std::uint32_t number) {
    for (std::uint32_t n : named_) body_.naming.emplace_back(number, n);
    named_.clear();
  }

  // The entry that must list object `number` `generation` at `at`, or on
  // the white space before it, which starts at `gap`.
  void listed(std::uint32_t number, std::uint16_t generation, std::uint64_t at, std::uint64_t gap) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), number,
                               [](const AuditEntry& e, std::uint64_t n) { return e.number < n; });
    std::size_t i = static_cast<std::size_t>(it - entries_.begin());
    std::string n =
        "object " + std::to_string(number) + " " + std::to_string(generation) + " at byte " + std::to_string(at);
    if (it == entries_.end() || it->number != number || it->type != 1) {
      throw Unreadable(at, n + " is not listed in use by its revision's cross-reference");
    }
    bool on_space = it->offset >= gap && it->offset < at && only_space(file_, it->offset, at);
    if ((it->offset != at && !on_space) || it->generation != generation) {
      throw Unreadable(
          at, n + " is listed as " + std::to_string(it->generation) + " at byte " + std::to_string(it->offset));
    }
    if (on_space) body_.exact = false;
    if (seen_[i]) throw Unreadable(at, n + " appears twice");
    seen_[i] = 1;
  }

  // One object from its first token, the white space before it starting at
  // `gap`; returns where it ends.
  std::uint64_t object(const Token& t, std::uint64_t gap) {
    auto [number, generation] = object_header(lx_, t);
    for (const Section::Own& own : section_.own) {
      if (own.at == t.pos) {
        if (own.number != number || own.generation != generation)
          throw Unreadable(t.pos, "a changed cross-reference stream");
        own_seen_.insert(own.at);
        if (find_entry(entries_, number)) listed(number, generation, t.pos, gap);
        in_.seek(own.end);
        return own.end;
      }
    }
    listed(number, generation, t.pos, gap);
    Val dict;
    bool is_dict = false;
    ValueParser(lx_, &body_.watched, &named_).object(lx_.next_value(), &dict, is_dict);
    note(number);
    Token k = lx_.next_value();
    if (k.is_word("endobj")) return k.end;
    if (!is_dict || !k.is_word("stream"))
      throw Unreadable(k.pos, "object " + std::to_string(number) + " without endobj");

    std::uint64_t data = stream_start(lx_, t.pos);
    const Val* l = dict.get("/Length");
    std::optional<std::uint64_t> length;
    if (l && l->kind == Val::INT) {
      length = l->i;
    } else if (l && l->kind == Val::REF) {
      std::string why;
      length = length_of_(number, static_cast<std::uint32_t>(l->i), static_cast<std::uint16_t>(l->g), why);
      if (!length) throw Unreadable(t.pos, "the /Length of object " + std::to_string(number) + " " + why);
    } else {
      throw Unreadable(t.pos, "a stream without a /Length");
    }
    if (data + *length > section_.offset) throw Unreadable(t.pos, "a stream whose /Length runs past its revision");
    const Val* type = dict.get("/Type");
    std::string type_name = type && type->kind == Val::NAME ? type->name : "";
    // Read as any stream; harmless only while no reader has to search (see audit_revisions).
    if (type_name == "/XRef" && !body_.unnamed_xref) body_.unnamed_xref = t.pos;
    if (type_name == "/ObjStm") object_stream(number, generation, dict, *length, t.pos);
    in_.seek(data + *length);
    stream_end(lx_, t.pos);
    body_.stream_lengths.emplace_back(number, *length);
    return in_.pos();
  }

  void object_stream(std::uint32_t number, std::uint16_t generation, const Val& dict, std::uint64_t length,
                     std::uint64_t at) {
    if (encrypted_) throw Unreadable(at, "an object stream of an encrypted document");
    if (generation != 0) throw Unreadable(at, "an object stream whose generation is not 0");
    if (dict.get("/Extends")) throw Unreadable(at, "an object stream that extends another");
    std::optional<std::uint64_t> n = uint_of(dict.get("/N")), first = uint_of(dict.get("/First"));
    if (!n || !first || *n > kMaxObjects) throw Unreadable(at, "an object stream without a direct /N or /First");
    Filter filter = filter_of(dict, at);
    if (filter.predictor != 1) throw Unreadable(at, "an object stream with a predictor");
    std::unique_ptr<Input> dec;
    if (filter.flate) {
      dec = std::make_unique<InflateInput>(in_, length, budget_, at);
    } else {
      dec = std::make_unique<SliceInput>(in_, length);
    }
    Lexer dl(*dec);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> index;
    index.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, 1 << 16)));
    for (std::uint64_t i = 0; i < *n; ++i) {
      Token a = dl.next(), b = dl.next();
      if (!a.is_uint() || !b.is_uint() || b.end > *first || a.value == 0 || a.value >= kMaxObjects) {
        throw Unreadable(at, "an object stream whose index does not read");
      }
      if (!index.empty() && b.value <= index.back().second)
        throw Unreadable(at, "an object stream whose offsets do not increase");
      index.emplace_back(static_cast<std::uint32_t>(a.value), b.value);
    }
    ValueParser values(dl, &body_.watched, &named_);
    for (std::size_t i = 0; i < index.size(); ++i) {
      Token t = dl.next();
      if (t.pos != *first + index[i].second) {
        throw Unreadable(at, "object " + std::to_string(index[i].first) +
                                 " of the object stream does not start where its index says");
      }
      bool is_dict = false;
      values.object(std::move(t), nullptr, is_dict);
      note(index[i].first);
      // The entry that lists it.
      const AuditEntry* e = find_entry(entries_, index[i].first);
      if (!e || e->type != 2 || e->offset != number || e->index != i) {
        throw Unreadable(at, "object " + std::to_string(index[i].first) + " of object stream " +
                                 std::to_string(number) + " is not listed there by its revision's cross-reference");
      }
      seen_[static_cast<std::size_t>(e - entries_.data())] = 1;
    }
    if (dl.next().type != T::END) throw Unreadable(at, "an object stream with bytes after its last object");
  }

  const InputFile& file_;
  FileInput in_;
  Lexer lx_;
  std::uint64_t start_;
  const Section& section_;
  const std::vector<AuditEntry>& entries_;
  std::vector<char> seen_;
  std::set<std::uint64_t> own_seen_;
  bool encrypted_;
  const LengthOf& length_of_;
  std::vector<std::uint32_t> named_;
  UnpackBudget& budget_;
  Body body_;
};

// The bytes after the last revision, or after `from` where no revision
// follows: white space and comments only.
std::optional<std::string> trailing(const InputFile& file, std::uint64_t from) {
  FileInput in(file, from, file.size(), kSectionBlock);
  Lexer lx(in);
  try {
    while (true) {
      Token t = lx.next();
      if (t.type == T::END) return std::nullopt;
      if (t.type != T::COMMENT) return "bytes at " + std::to_string(t.pos) + " after the last revision";
      if (t.marks)
        return "a comment holding %%EOF or startxref at byte " + std::to_string(t.pos) + " after the last revision";
    }
  } catch (const Unreadable& e) {
    return std::string("bytes after the last revision that do not read ") + e.what();
  }
}

struct AuditMemo {
  std::map<std::uint64_t, Section> sections;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Body> bodies;
};

std::string describe_revision(std::uint64_t start, std::uint64_t end) {
  return "the revision at bytes " + std::to_string(start) + "-" + std::to_string(end);
}

// A peek at "N G obj <integer> endobj" at `offset`.
std::optional<std::uint64_t> integer_object(const InputFile& file, std::uint64_t offset, std::uint32_t number,
                                            std::uint16_t generation) {
  try {
    FileInput in(file, offset, file.size(), kPeekBlock);
    Lexer lx(in);
    Token t = lx.next();
    auto [n, g] = object_header(lx, t);
    Token v = lx.next_value();
    bool at_offset = t.pos == offset || only_space(file, offset, t.pos);
    if (!at_offset || n != number || g != generation || !v.is_uint() || !lx.next_value().is_word("endobj")) {
      return std::nullopt;
    }
    return v.value;
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

}  // namespace

RevisionAudit audit_revisions(Document& doc, std::uint64_t end, QPDF& signed_revision) {
  RevisionAudit out;
  std::shared_ptr<void>& slot = doc.validation_memo("revision audit");
  if (!slot) slot = std::make_shared<AuditMemo>();
  AuditMemo& memo = *static_cast<AuditMemo*>(slot.get());
  const InputFile& file = doc.file();
  const std::vector<XrefSection>& chain = doc.xref_sections();

  // The sections after `end`, newest first, read where the chain found them.
  std::vector<const Section*> sections;
  std::uint64_t listed = 0;
  std::size_t k = 0;
  for (; k < chain.size() && chain[k].offset >= end; ++k) {
    auto it = memo.sections.find(chain[k].offset);
    if (it == memo.sections.end()) {
      it = memo.sections
               .emplace(chain[k].offset, read_section(file, chain[k].offset, chain[k].shift, doc.unpack_budget()))
               .first;
    }
    const Section& s = it->second;
    if (!s.ok) {
      out.reasons.push_back("the section at byte " + std::to_string(s.offset) + ": " + s.reason);
      return out;
    }
    listed += s.listed;
    if (listed > kMaxEntries) {
      out.reasons.push_back("the sections at and after byte " + std::to_string(s.offset) + " list more than " +
                            std::to_string(kMaxEntries) + " objects together");
      return out;
    }
    sections.push_back(&s);
  }
  if (sections.empty()) {
    if (std::optional<std::string> why = trailing(file, end)) out.reasons.push_back(*why);
    return out;
  }
  if (k == chain.size()) {
    out.reasons.push_back("the chain of cross-reference sections ends before the signed revision");
    return out;
  }

  // Pointers: each section where its startxref or /Prev says, or past
  // white space before it, which every reader skips. Any other miss leaves
  // readers that search near it and readers that scan the file, each
  // finding what it finds, whatever signature covers the bytes.
  bool exact = true;
  auto lands = [&](std::uint64_t pointer, std::uint64_t section) {
    if (pointer == section) return true;
    exact = false;
    return pointer < section && only_space(file, pointer, section);
  };
  for (std::size_t i = 0; i <= sections.size() && i < chain.size(); ++i) {
    const XrefSection& c = chain[i];
    std::string pointer =
        i == 0 ? "the last startxref" : "the /Prev of the section at byte " + std::to_string(chain[i - 1].offset);
    if (!lands(c.named, c.offset) || (c.shift != 0 && i < sections.size())) {
      out.reasons.push_back(pointer + " says " + std::to_string(c.named) + ", the section starts at " +
                            std::to_string(c.offset) + (c.shift ? " with every offset shifted" : ""));
    }
    if (i == sections.size()) break;
    const Section& s = *sections[i];
    if (i > 0 && !lands(s.startxref, c.offset)) {
      out.reasons.push_back("the startxref of the section at byte " + std::to_string(s.offset) + " says " +
                            std::to_string(s.startxref));
    }
    if (!s.exact) exact = false;
    std::optional<std::uint64_t> raw_prev = c.prev;
    if (raw_prev && c.shift) raw_prev = *raw_prev + static_cast<std::uint64_t>(c.shift);
    if (!s.prev) {
      out.reasons.push_back("the section at byte " + std::to_string(s.offset) + " has no /Prev");
    } else if (s.prev != raw_prev) {
      out.reasons.push_back("the section at byte " + std::to_string(s.offset) + " has a /Prev that reads two ways");
    }
  }
  if (!out.reasons.empty()) return out;

  // Every entry of the later revisions, by number, then revision (oldest 0);
  // a free one without its entry.
  struct Listing {
    std::uint32_t number;
    std::uint32_t revision;
    const AuditEntry* entry;
  };
  std::vector<Listing> listings;
  listings.reserve(static_cast<std::size_t>(listed));
  for (std::size_t i = 0; i < sections.size(); ++i) {
    auto revision = static_cast<std::uint32_t>(sections.size() - 1 - i);
    for (const AuditEntry& e : sections[i]->entries) listings.push_back({e.number, revision, &e});
    for (std::uint32_t n : sections[i]->freed) listings.push_back({n, revision, nullptr});
  }
  auto by_number = [](const Listing& a, const Listing& b) {
    return a.number != b.number ? a.number < b.number : a.revision < b.revision;
  };
  std::sort(listings.begin(), listings.end(), by_number);
  // The latest listing of `n` by revision `upto` or one before it.
  auto listing_of = [&](std::uint32_t n, std::uint32_t upto = UINT32_MAX) -> const Listing* {
    auto it = std::upper_bound(listings.begin(), listings.end(), Listing{n, upto, nullptr}, by_number);
    return it == listings.begin() || (--it)->number != n ? nullptr : &*it;
  };
  std::uint32_t current = 0;
  // An LTV update may rewrite a stream together with its /Length object:
  // the old stream, no longer in use, keeps the length its own revision
  // gave it. A length redefined under a stream still in use would make the
  // whole file read that stream otherwise than its revision wrote it.
  LengthOf length_of = [&](std::uint32_t stream, std::uint32_t n, std::uint16_t g,
                           std::string& why) -> std::optional<std::uint64_t> {
    const Listing* latest_n = listing_of(n);
    if (latest_n && latest_n->revision > current) {
      const Listing* latest_stream = listing_of(stream);
      bool stream_replaced = latest_stream && latest_stream->revision > current;
      if (!stream_replaced) {
        why = "names an object that a later revision redefines";
        return std::nullopt;
      }
    }
    // The definition in force at the revision being read: its own, or the
    // nearest revision's before it.
    if (const Listing* in_force = listing_of(n, current)) {
      const AuditEntry* e = in_force->entry;
      if (!e || e->type != 1 || e->generation != g) {
        why = "names an object that is not in use as " + std::to_string(n) + " " + std::to_string(g);
        return std::nullopt;
      }
      std::optional<std::uint64_t> v = integer_object(file, e->offset, n, g);
      if (!v) why = "names an object that is not a number";
      return v;
    }
    if (latest_n) {
      // Defined in the signed revision and again only later: not this one's to read.
      why = "names an object that a later revision redefines";
      return std::nullopt;
    }
    std::optional<QPDFXRefEntry> e = doc.xref_entry(QPDFObjGen(static_cast<int>(n), g));
    if (e && e->getType() == 1 && static_cast<std::uint64_t>(e->getOffset()) < end) {
      QPDFObjectHandle h = doc.qpdf().getObjectByObjGen(QPDFObjGen(static_cast<int>(n), g));
      if (h.isInteger() && h.getIntValue() >= 0) return static_cast<std::uint64_t>(h.getIntValue());
    }
    why = "names no number of the signed revision";
    return std::nullopt;
  };

  // The numbers some later entry frees: references to them are looked for.
  std::vector<std::uint32_t> watched;
  for (const Listing& l : listings) {
    if (!l.entry && (watched.empty() || watched.back() != l.number)) watched.push_back(l.number);
  }

  // The bodies, oldest first, each from the end of the revision before.
  bool encrypted = doc.qpdf().isEncrypted();
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> unnamed_xref;  // revision, stream
  std::vector<const Body*> bodies;
  std::uint64_t start = end;
  for (std::uint32_t r = 0; r < sections.size(); ++r) {
    const Section& s = *sections[sections.size() - 1 - r];
    current = r;
    if (s.offset < start) {
      out.reasons.push_back(
          describe_revision(start, s.end) +
          ": its section lies before the revision's start (/Prev does not go back to the revision just before)");
      return out;
    }
    auto key = std::make_pair(start, s.offset);
    auto it = memo.bodies.find(key);
    if (it == memo.bodies.end() ||
        !std::includes(it->second.watched.begin(), it->second.watched.end(), watched.begin(), watched.end())) {
      it = memo.bodies
               .insert_or_assign(key,
                                 BodyReader(file, start, s, encrypted, length_of, watched, doc.unpack_budget()).read())
               .first;
    }
    const Body& body = it->second;
    bodies.push_back(&body);
    for (const std::string& why : body.reasons) out.reasons.push_back(describe_revision(start, s.end) + ": " + why);
    if (!body.exact) exact = false;
    if (body.unnamed_xref) unnamed_xref.emplace_back(start, s.end, *body.unnamed_xref);
    // Objects in force that name a number whose latest entry is free.
    for (const auto& [object, number] : body.naming) {
      const Listing* referrer = listing_of(object);
      const Listing* named = listing_of(number);
      if (!referrer || referrer->revision != r || !referrer->entry) continue;
      if (!named || named->entry) continue;
      const AuditEntry& e = *referrer->entry;
      out.dangling.push_back({object, e.type == 1 ? e.generation : std::uint16_t{0}, number});
    }
    out.revisions.push_back({start, s.offset, s.end});
    start = s.end;
  }
  if (std::optional<std::string> why = trailing(file, start)) out.reasons.push_back(*why);
  // A cross-reference stream that nothing names is one more object while
  // every pointer is exact; a reader that has to search may take it for
  // the section it looks for.
  if (!exact) {
    for (const auto& [from, to, at] : unnamed_xref) {
      out.reasons.push_back(describe_revision(from, to) + ": a cross-reference stream at byte " + std::to_string(at) +
                            " that no startxref, /Prev or /XRefStm names, in a file whose pointers are not all exact");
    }
  }

  // Across the revisions: /Size never shrinking, generations kept, freed
  // numbers not used again; each number's latest entry.
  std::map<QPDFObjGen, QPDFXRefEntry> before = signed_revision.getXRefTable();
  QPDFObjectHandle signed_size = signed_revision.getTrailer().getKey("/Size");
  std::uint64_t size = signed_size.isInteger() && signed_size.getIntValue() > 0
                           ? static_cast<std::uint64_t>(signed_size.getIntValue())
                           : 0;
  auto where = [&](std::uint32_t r) {
    const AuditedRevision& a = out.revisions[r];
    return describe_revision(a.start, a.end) + ": ";
  };
  for (std::uint32_t r = 0; r < out.revisions.size(); ++r) {
    const Section& s = *sections[sections.size() - 1 - r];
    if (s.size < size) out.reasons.push_back(where(r) + "its /Size is smaller than the revision's before");
    size = std::max(size, s.size);
  }
  std::vector<std::pair<std::uint32_t, std::string>> across;  // by revision
  for (auto group = listings.begin(); group != listings.end();) {
    std::uint32_t n = group->number;
    auto group_end = std::find_if(group, listings.end(), [&](const Listing& l) { return l.number != n; });
    std::optional<std::uint16_t> generation;
    if (auto b = before.lower_bound(QPDFObjGen(static_cast<int>(n), 0));
        b != before.end() && b->first.getObj() == static_cast<int>(n)) {
      generation = static_cast<std::uint16_t>(b->first.getGen());
    }
    std::optional<std::uint32_t> freed_by;
    for (auto l = group; l != group_end; ++l) {
      if (!l->entry) {
        if (!freed_by) freed_by = l->revision;
        continue;
      }
      const AuditEntry& e = *l->entry;
      if (freed_by) {
        across.emplace_back(l->revision, where(l->revision) + "object " + std::to_string(n) +
                                             ", freed by the revision at byte " +
                                             std::to_string(out.revisions[*freed_by].start) + ", is in use again");
      }
      if (generation && *generation != e.generation) {
        across.emplace_back(l->revision, where(l->revision) + "object " + std::to_string(n) +
                                             " changes its generation from " + std::to_string(*generation) + " to " +
                                             std::to_string(e.generation));
      }
      generation = e.generation;
    }
    const Listing& latest = *(group_end - 1);
    if (!latest.entry) {
      out.freed.push_back(n);
    } else {
      out.in_force.push_back(*latest.entry);
      const Body& body = *bodies[latest.revision];
      auto l = std::lower_bound(body.stream_lengths.begin(), body.stream_lengths.end(),
                                std::pair<std::uint32_t, std::uint64_t>(n, 0));
      std::optional<std::uint64_t> length;
      if (latest.entry->type == 1 && l != body.stream_lengths.end() && l->first == n) length = l->second;
      for (const Section::Own& own : sections[sections.size() - 1 - latest.revision]->own) {
        if (own.number == n && latest.entry->type == 1) length = own.length;
      }
      if (length) out.stream_lengths.emplace_back(n, *length);
    }
    group = group_end;
  }
  std::stable_sort(across.begin(), across.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [r, why] : across) out.reasons.push_back(std::move(why));

  // qpdf, whose reading the comparison uses, reads the same objects there.
  std::map<QPDFObjGen, QPDFXRefEntry> read = doc.qpdf().getXRefTable();
  auto located_after = [&](const QPDFXRefEntry& e) {
    if (e.getType() == 1) return static_cast<std::uint64_t>(e.getOffset()) >= end;
    auto stream = read.find(QPDFObjGen(e.getObjStreamNumber(), 0));
    return stream != read.end() && stream->second.getType() == 1 &&
           static_cast<std::uint64_t>(stream->second.getOffset()) >= end;
  };
  for (const auto& [og, e] : read) {
    auto n = static_cast<std::uint32_t>(og.getObj());
    const AuditEntry* a = out.entry(n);
    bool listed_later = a || out.frees(n);
    bool same = a && a->type == e.getType() &&
                (a->type == 1 ? a->generation == og.getGen() && a->offset == static_cast<std::uint64_t>(e.getOffset())
                              : og.getGen() == 0 && a->offset == static_cast<std::uint64_t>(e.getObjStreamNumber()) &&
                                    a->index == static_cast<std::uint32_t>(e.getObjStreamIndex()));
    if ((listed_later && !same) || (!listed_later && located_after(e))) {
      out.reasons.push_back("qpdf reads object " + std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) +
                            " other than the later revisions list it");
      if (out.reasons.size() > 20) break;
    }
  }
  for (const AuditEntry& a : out.in_force) {
    if (!read.count(QPDFObjGen(static_cast<int>(a.number), a.type == 1 ? a.generation : 0))) {
      out.reasons.push_back("qpdf does not read object " + std::to_string(a.number) + ", which a later revision lists");
      if (out.reasons.size() > 20) break;
    }
  }
  return out;
}

const AuditEntry* RevisionAudit::entry(std::uint32_t number) const { return find_entry(in_force, number); }

bool RevisionAudit::frees(std::uint32_t number) const { return lists(freed, number); }

std::optional<std::uint64_t> RevisionAudit::stream_length(std::uint32_t number) const {
  auto it = std::lower_bound(stream_lengths.begin(), stream_lengths.end(),
                             std::pair<std::uint32_t, std::uint64_t>(number, 0));
  if (it == stream_lengths.end() || it->first != number) return std::nullopt;
  return it->second;
}

}  // namespace pdfsig
