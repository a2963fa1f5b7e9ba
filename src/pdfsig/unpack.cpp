#include "pdfsig/unpack.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <string_view>
#include <vector>

#include "pdfsig/tokenizer.h"

namespace pdfsig {

using text::N_;

PdfLimitError too_many_sections(const InputFile& file, std::size_t limit) {
  return PdfLimitError(file.path().string(),
                       text::Sentence(N_("it has more than {limit} cross-reference sections (one for each update), "
                                         "more than any document needs."),
                                      {{"limit", std::to_string(limit)}}));
}

namespace {

constexpr std::string_view kEndstream = "endstream";

// Where "endstream" first begins at or after `from`, or the file's size.
std::uint64_t next_endstream(const InputFile& file, std::uint64_t from) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::uint8_t> block(kBlock);
  std::string_view needle = kEndstream;
  for (std::uint64_t at = from; at < file.size();) {
    std::size_t n = file.read_at(at, {block.data(), block.size()});
    if (n == 0) break;
    std::string_view b(reinterpret_cast<const char*>(block.data()), n);
    std::size_t i = b.find(needle);
    if (i != std::string_view::npos) return at + i;
    if (at + n >= file.size()) break;
    at += n - (needle.size() - 1);  // a mark split between blocks
  }
  return file.size();
}

// Whether the file's bytes at `at` are "endstream".
bool endstream_at(const InputFile& file, std::uint64_t at) {
  std::uint8_t b[kEndstream.size()];
  return file.read_at(at, {b, sizeof b}) == sizeof b && std::memcmp(b, kEndstream.data(), sizeof b) == 0;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// a * b + c, or `cap` when that is more.
std::uint64_t capped(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t cap) {
  if (b != 0 && a > (cap - std::min(c, cap)) / b) return cap;
  return std::min(cap, a * b + c);
}

// The end of a pipeline: counts what reaches it and keeps none of it;
// past its limit it throws Over.
class Measure final : public Pipeline {
 public:
  struct Over : std::exception {
    const char* what() const noexcept override { return "unpacks past its limit"; }
  };
  explicit Measure(std::uint64_t limit) : Pipeline("measure", nullptr), limit_(limit) {}
  void write(unsigned char const* /*data*/, size_t len) override {
    count_ += len;
    if (count_ > limit_) throw Over();
  }
  void finish() override {}
  std::uint64_t count() const { return count_; }
  bool over() const { return count_ > limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
};

// How a stream's one filter unpacks, as far as the limits need.
struct Packing {
  enum { NONE, FLATE, BOUNDED, OTHER } kind = NONE;
  std::uint64_t ratio = 1;  // BOUNDED: at most this many bytes out for each byte in
};
Packing packing_of(const std::string& filter) {
  if (filter == "/FlateDecode" || filter == "/Fl") return {Packing::FLATE, 0};
  if (filter == "/LZWDecode" || filter == "/LZW") return {Packing::BOUNDED, 3641};     // 4096 bytes for a 9-bit code
  if (filter == "/RunLengthDecode" || filter == "/RL") return {Packing::BOUNDED, 64};  // 128 bytes for two
  if (filter == "/ASCII85Decode" || filter == "/A85") return {Packing::BOUNDED, 4};    // "z": four zeros
  if (filter == "/ASCIIHexDecode" || filter == "/AHx") return {Packing::BOUNDED, 1};
  return {Packing::OTHER, 0};  // qpdf does not unpack it for a cross-reference stream
}

bool is_space(int c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v'; }

// The byte at `at`, -1 past the end.
int byte_at(InputSource& src, std::uint64_t at) {
  src.seek(static_cast<qpdf_offset_t>(at), SEEK_SET);
  char c;
  return src.read(&c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
}

// The first `needle` at or after `from`, through the source's blocks.
std::optional<std::uint64_t> find(InputSource& src, std::uint64_t from, std::string_view needle) {
  std::string window;
  char buf[4096];
  src.seek(static_cast<qpdf_offset_t>(from), SEEK_SET);
  std::uint64_t base = from;
  while (std::size_t n = src.read(buf, sizeof buf)) {
    window.append(buf, n);
    std::size_t hit = window.find(needle);
    if (hit != std::string::npos) return base + hit;
    std::size_t keep = std::min(window.size(), needle.size() - 1);
    base += window.size() - keep;
    window.erase(0, window.size() - keep);
  }
  return std::nullopt;
}

// The dictionary of the object whose header "N G obj" begins at `offset`,
// the source left just after it; none when there is no such object.
std::optional<QPDFObjectHandle> object_dict(const std::shared_ptr<InputSource>& src, std::uint64_t offset,
                                            QPDF& context) {
  src->seek(static_cast<qpdf_offset_t>(offset), SEEK_SET);
  QPDFTokenizer tokenizer;
  auto num = tokenizer.readToken(src, "object", true, 20);
  auto gen = tokenizer.readToken(src, "object", true, 20);
  auto obj = tokenizer.readToken(src, "object", true, 20);
  if (!num.isInteger() || !gen.isInteger() || !obj.isWord("obj")) return std::nullopt;
  bool empty = false;
  QPDFObjectHandle dict = QPDFObjectHandle::parse(src, "object", tokenizer, empty, nullptr, &context);
  if (empty || !dict.isDictionary()) return std::nullopt;
  return dict;
}

// Where the names `key` of a dictionary that spans [from, to) are
// written, with their bytes: every such name directly inside it.
std::vector<std::pair<std::uint64_t, std::size_t>> names_in(const std::shared_ptr<InputSource>& src, std::uint64_t from,
                                                            std::uint64_t to, const std::string& key) {
  std::vector<std::pair<std::uint64_t, std::size_t>> out;
  src->seek(static_cast<qpdf_offset_t>(from), SEEK_SET);
  QPDFTokenizer tokenizer;
  int depth = 0;
  while (static_cast<std::uint64_t>(src->tell()) < to) {
    QPDFTokenizer::Token t = tokenizer.readToken(src, "dictionary", true);
    switch (t.getType()) {
      case QPDFTokenizer::tt_dict_open:
      case QPDFTokenizer::tt_array_open: ++depth; break;
      case QPDFTokenizer::tt_dict_close:
      case QPDFTokenizer::tt_array_close: --depth; break;
      case QPDFTokenizer::tt_name:
        if (depth == 1 && t.getValue() == key) {
          out.emplace_back(static_cast<std::uint64_t>(src->getLastOffset()), t.getRawValue().size());
        }
        break;
      case QPDFTokenizer::tt_eof: return out;
      default: break;
    }
  }
  return out;
}

// A value qpdf reads from a section while it opens the file, given as a
// reference: qpdf would read that object (and the object stream holding
// it) before anything could be measured.
void refuse_references(const InputFile& file, std::uint64_t at, QPDFObjectHandle dict,
                       std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    QPDFObjectHandle v = dict.getKey(key);
    bool indirect = v.isIndirect();
    if (!indirect && v.isArray()) {
      for (int i = 0; i < v.getArrayNItems(); ++i) indirect = indirect || v.getArrayItem(i).isIndirect();
    }
    if (indirect) {
      throw PdfError(file.path().string() + ": the cross-reference section at byte " + std::to_string(at) + " gives " +
                     key + " by reference to another object");
    }
  }
}

// The non-negative integer `v`, if it is one.
std::optional<std::uint64_t> count_of(QPDFObjectHandle v) {
  if (!v.isInteger() || v.getIntValue() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v.getIntValue());
}

// A section's dictionary: where its /Encrypt keys are written, to hide them.
void note_encryption(Chain* chain, const std::shared_ptr<InputSource>& src, QPDFObjectHandle dict, std::uint64_t from,
                     std::uint64_t to) {
  // (hasKey would read the object a reference names, which is not there yet.)
  QPDFObjectHandle encrypt = dict.getKey("/Encrypt");
  if (!chain || !(encrypt.isIndirect() || encrypt.isDictionary())) return;
  for (auto [at, size] : names_in(src, from, to, "/Encrypt"))
    chain->hide_encryption[at] = "/" + std::string(size - 1, 'Q');
}

// The cross-reference stream at `offset`, measured unless it was before:
// what a section of the chain there leads to (its /Prev, 0 for none), none
// when qpdf finds no cross-reference stream there.
std::optional<std::uint64_t> xref_stream(const InputFile& file, const std::shared_ptr<InputSource>& src,
                                         std::uint64_t offset, UnpackBudget& budget, Measured& measured, bool lenient,
                                         QPDF& context, Chain* chain) {
  std::optional<QPDFObjectHandle> found = object_dict(src, offset, context);
  if (!found) return std::nullopt;
  QPDFObjectHandle dict = *found;
  const auto dict_end = static_cast<std::uint64_t>(src->tell());
  refuse_references(file, offset, dict, {"/Type"});
  if (!dict.getKey("/Type").isNameAndEquals("/XRef")) return std::nullopt;
  refuse_references(file, offset, dict, {"/W", "/Index", "/Size", "/Prev", "/Filter", "/DecodeParms", "/Length"});
  note_encryption(chain, src, dict, offset, dict_end);
  QPDFObjectHandle prev = dict.getKey("/Prev");
  const std::uint64_t leads_to = count_of(prev).value_or(0);
  if (measured.count(offset)) return leads_to;

  QPDFTokenizer tokenizer;
  if (!tokenizer.readToken(src, "xref stream", true, 20).isWord("stream")) return std::nullopt;
  // Where qpdf starts the data: after one end of line, a carriage return
  // alone, or none at all.
  std::uint64_t data = static_cast<std::uint64_t>(src->tell());
  for (int c; (c = byte_at(*src, data)) >= 0;) {
    if (c == '\n') {
      ++data;
    } else if (c == '\r') {
      data += byte_at(*src, data + 1) == '\n' ? 2 : 1;
    } else if (is_space(c)) {
      ++data;
      continue;
    }
    break;
  }
  // Its data as qpdf reads it: /Length bytes when "endstream" follows
  // them; else, recovering, up to the next "endstream" or "endobj".
  std::optional<std::uint64_t> length = count_of(dict.getKey("/Length"));
  bool ends = false;
  if (length && *length <= file.size() - std::min(data, file.size())) {
    src->seek(static_cast<qpdf_offset_t>(data) + static_cast<qpdf_offset_t>(*length), SEEK_SET);
    ends = tokenizer.readToken(src, "xref stream", true, 20).isWord("endstream");
  }
  if (!ends) {
    if (!lenient) return std::nullopt;  // qpdf gives up before it unpacks
    std::uint64_t end = file.size();
    for (const char* word : {"endstream", "endobj"}) {
      if (std::optional<std::uint64_t> at = find(*src, data, word)) end = std::min(end, *at);
    }
    length = end - std::min(data, end);
  }

  // What qpdf checks before it unpacks: /W, /Index or /Size.
  QPDFObjectHandle w = dict.getKey("/W"), index = dict.getKey("/Index");
  if (!w.isArray() || w.getArrayNItems() < 3 || !dict.getKey("/Size").isInteger()) return std::nullopt;
  std::uint64_t row = 0;
  for (int i = 0; i < 3; ++i) {
    std::optional<std::uint64_t> width = count_of(w.getArrayItem(i));
    if (!width || *width > 8) return std::nullopt;
    row += *width;
  }
  std::uint64_t entries = 0;
  if (index.isArray()) {
    if (index.getArrayNItems() < 2 || index.getArrayNItems() % 2) return std::nullopt;
    for (int i = 1; i < index.getArrayNItems(); i += 2) {
      std::optional<std::uint64_t> n = count_of(index.getArrayItem(i));
      if (!n) return std::nullopt;
      entries = capped(1, entries, *n, kMaxUnpackedStream);
    }
  } else {
    entries = count_of(dict.getKey("/Size")).value_or(0);
  }
  if (row == 0) return std::nullopt;
  budget.list(offset, entries);
  // A PNG predictor's rows begin with a byte of their own.
  const std::uint64_t limit = capped(entries, row + 1, kUnpackedSlack, kMaxUnpackedStream);
  auto too_large = [&] {
    return PdfLimitError(file.path().string(),
                         text::Sentence(N_("its cross-reference stream at byte {at} unpacks to more than the entries "
                                           "it lists can need."),
                                        {{"at", std::to_string(offset)}}));
  };

  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (filter.isArray()) {
    if (filter.getArrayNItems() > 1) {
      throw PdfLimitError(file.path().string(),
                          text::Sentence(N_("its cross-reference stream at byte {at} is packed more than once, as "
                                            "Flate inside Flate, which no writer needs: unpacked, it could take more "
                                            "memory than any computer has."),
                                         {{"at", std::to_string(offset)}}));
    }
    filter = filter.getArrayNItems() == 1 ? filter.getArrayItem(0) : QPDFObjectHandle::newNull();
  }
  Packing packing = filter.isName() ? packing_of(filter.getName()) : Packing{};
  measured.insert(offset);
  switch (packing.kind) {
    case Packing::OTHER: return leads_to;
    case Packing::NONE:
    case Packing::BOUNDED:
      budget.charge(offset, capped(*length, packing.ratio, 0, limit + 1));
      if (capped(*length, packing.ratio, 0, limit + 1) > limit) throw too_large();
      return leads_to;
    case Packing::FLATE: break;
  }
  Measure sink(limit);
  try {
    Pl_Flate inflate("xref stream", &sink, Pl_Flate::a_inflate);
    std::vector<std::uint8_t> block(1 << 16);
    for (std::uint64_t at = data, end = data + *length; at < end;) {
      std::size_t n =
          file.read_at(at, {block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - at))});
      if (n == 0) break;
      inflate.write(block.data(), n);
      at += n;
    }
    inflate.finish();
  } catch (const Measure::Over&) {
  } catch (const std::runtime_error&) {
    // Data that does not inflate: qpdf stops there too.
  }
  budget.charge(offset, sink.count());
  if (sink.over()) throw too_large();
  return leads_to;
}

// The last startxref in the file's last 1054 bytes that is followed by a
// number, as qpdf looks for it; 0 when there is none.
std::uint64_t last_startxref(InputSource& src, std::uint64_t size) {
  std::uint64_t from = size > 1054 ? size - 1054 : 0;
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  src.seek(static_cast<qpdf_offset_t>(from), SEEK_SET);
  tail.resize(src.read(tail.data(), tail.size()));
  for (std::size_t at = tail.rfind("startxref"); at != std::string::npos;
       at = at == 0 ? std::string::npos : tail.rfind("startxref", at - 1)) {
    std::size_t p = at + 9;
    while (p < tail.size() && (is_space(tail[p]) || tail[p] == '\0')) ++p;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; p < tail.size() && tail[p] >= '0' && tail[p] <= '9' && digits < 19; ++p, ++digits) {
      value = value * 10 + static_cast<std::uint64_t>(tail[p] - '0');
    }
    if (digits) return value;
  }
  return 0;
}

// Where qpdf counts offsets from: its header, when something comes before it.
std::uint64_t header_at(InputSource& src) {
  std::string head(1024, '\0');
  src.seek(0, SEEK_SET);
  head.resize(src.read(head.data(), head.size()));
  for (std::size_t at = head.find("%PDF-"); at != std::string::npos; at = head.find("%PDF-", at + 1)) {
    if (at + 5 < head.size() && head[at + 5] >= '0' && head[at + 5] <= '9') return at;
  }
  return 0;
}

// `q`'s object stream `number`, measured as qpdf will unpack it, after
// the object streams holding values qpdf reads before it unpacks this one.
void object_stream(QPDF& q, const std::map<QPDFObjGen, QPDFXRefEntry>& table, int number, const InputFile& file,
                   UnpackBudget& budget, Measured& measured, const std::shared_ptr<InputSource>& src, int depth) {
  auto entry = table.find(QPDFObjGen(number, 0));
  if (entry == table.end() || depth > 16) return;
  if (entry->second.getType() == 2) {
    // qpdf reads it from the stream holding it, which it unpacks first.
    object_stream(q, table, entry->second.getObjStreamNumber(), file, budget, measured, src, depth + 1);
    return;
  }
  if (entry->second.getType() != 1) return;
  const auto offset = static_cast<std::uint64_t>(entry->second.getOffset());
  if (!measured.insert(offset).second) return;
  std::optional<QPDFObjectHandle> raw;
  try {
    raw = object_dict(src, offset, q);
  } catch (const QPDFExc&) {
    // qpdf reads it its own way, with the same result.
  }
  if (raw) {
    for (const char* key : {"/Length", "/Filter", "/DecodeParms", "/N", "/First", "/Type"}) {
      QPDFObjectHandle v = raw->getKey(key);
      std::vector<QPDFObjectHandle> refs;
      if (v.isIndirect()) refs.push_back(v);
      if (!v.isIndirect() && v.isArray()) {
        for (QPDFObjectHandle item : v.aitems()) {
          if (item.isIndirect()) refs.push_back(item);
        }
      }
      for (QPDFObjectHandle& r : refs) {
        auto held = table.find(r.getObjGen());
        if (held != table.end() && held->second.getType() == 2 && held->second.getObjStreamNumber() != number) {
          object_stream(q, table, held->second.getObjStreamNumber(), file, budget, measured, src, depth + 1);
        }
      }
    }
  }
  QPDFObjectHandle stream = q.getObjectByObjGen(QPDFObjGen(number, 0));
  if (!stream.isStream()) return;
  QPDFObjectHandle dict = stream.getDict();
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (filter.isArray() && filter.getArrayNItems() > 1) {
    throw PdfLimitError(file.path().string(),
                        text::Sentence(N_("its object stream {number} is packed more than once, as Flate inside "
                                          "Flate, which no writer needs: unpacked, it could take more memory than "
                                          "any computer has."),
                                       {{"number", std::to_string(number)}}));
  }
  std::optional<std::uint64_t> n = count_of(dict.getKey("/N")), first = count_of(dict.getKey("/First"));
  if (!n || !first) return;  // qpdf reads nothing of it
  const std::uint64_t limit = capped(*n, kMaxUnpackedPerObject, *first, kMaxUnpackedStream);
  Measure sink(limit);
  stream.pipeStreamData(&sink, 0, qpdf_dl_specialized, true, false);
  budget.charge(offset, sink.count());
  if (sink.over()) {
    throw PdfLimitError(
        file.path().string(),
        text::Sentence(N_("its object stream {number} unpacks to more than the objects it holds can need."),
                       {{"number", std::to_string(number)}}));
  }
}

// Follows the chain (follow_chain) from the last startxref.
void follow(const InputFile& file, const std::shared_ptr<InputSource>& src, UnpackBudget& budget, Measured& measured,
            bool lenient, std::size_t max_sections, std::uint64_t base, QPDF& context, Chain& chain,
            std::set<std::uint64_t>& visited) {
  for (std::uint64_t next = last_startxref(*src, file.size()); next != 0;) {
    if (!visited.insert(next).second) break;
    if (visited.size() > max_sections) {
      throw too_many_sections(file, max_sections);
    }
    const std::uint64_t offset = base + next;
    if (offset >= file.size()) break;
    std::uint64_t at = offset;
    for (int c; (c = byte_at(*src, at)) >= 0 && is_space(c);) ++at;
    std::string head(6, '\0');
    src->seek(static_cast<qpdf_offset_t>(at), SEEK_SET);
    head.resize(src->read(head.data(), head.size()));
    if (head.starts_with("xref") && head.size() > 4 && is_space(head[4])) {
      std::optional<std::uint64_t> trailer = find(*src, at, "trailer");
      if (!trailer) break;
      src->seek(static_cast<qpdf_offset_t>(*trailer) + 7, SEEK_SET);
      QPDFTokenizer tokenizer;
      bool empty = false;
      QPDFObjectHandle dict = QPDFObjectHandle::parse(src, "trailer", tokenizer, empty, nullptr, &context);
      if (empty || !dict.isDictionary()) break;
      refuse_references(file, at, dict, {"/Size", "/Prev", "/XRefStm"});
      note_encryption(&chain, src, dict, *trailer + 7, static_cast<std::uint64_t>(src->tell()));
      if (std::optional<std::uint64_t> stream = count_of(dict.getKey("/XRefStm"))) {
        xref_stream(file, src, base + *stream, budget, measured, lenient, context, &chain);
      }
      next = count_of(dict.getKey("/Prev")).value_or(0);
    } else {
      std::optional<std::uint64_t> prev = xref_stream(file, src, offset, budget, measured, lenient, context, &chain);
      if (!prev) break;
      next = *prev;
    }
  }
}

}  // namespace

bool UnpackBudget::Tally::passes(std::uint64_t offset, std::uint64_t total, std::uint64_t limit) {
  std::uint64_t& counted = by_offset[offset];
  if (total <= counted) return false;
  sum += total - counted;
  counted = total;
  return sum > limit;
}

void UnpackBudget::charge(std::uint64_t offset, std::uint64_t total) {
  if (unpacked_.passes(offset, total, kMaxUnpackedDocument)) {
    throw PdfLimitError(file_, text::Sentence(N_("its cross-reference and object streams unpack to more than {limit} "
                                                 "together, more than any document needs."),
                                              {{"limit", size_text(kMaxUnpackedDocument)}}));
  }
}

void UnpackBudget::list(std::uint64_t offset, std::uint64_t entries) {
  if (listed_.passes(offset, entries, kMaxEntries)) {
    throw PdfLimitError(file_, text::Sentence(N_("its cross-reference streams list more than {limit} objects "
                                                 "together, more than any document needs."),
                                              {{"limit", std::to_string(kMaxEntries)}}));
  }
}

Chain follow_chain(const InputFile& file, UnpackBudget& budget, Measured& measured, bool lenient,
                   std::size_t max_sections) {
  Chain chain;
  auto src = std::make_shared<PrefixSource>(file, file.size());
  QPDF context;
  const std::uint64_t base = header_at(*src);
  std::set<std::uint64_t> visited;
  try {
    follow(file, src, budget, measured, lenient, max_sections, base, context, chain, visited);
  } catch (const QPDFExc&) {
    // qpdf stops where a section does not parse, and unpacks nothing more.
  }
  return chain;
}

void measure_xref_stream(const InputFile& file, std::uint64_t offset, UnpackBudget& budget, Measured& measured,
                         bool lenient) {
  if (measured.count(offset)) return;
  QPDF context;
  xref_stream(file, std::make_shared<PrefixSource>(file, file.size()), offset, budget, measured, lenient, context,
              nullptr);
}

void measure_object_streams(QPDF& q, const InputFile& file, UnpackBudget& budget, Measured& measured) {
  std::map<QPDFObjGen, QPDFXRefEntry> table = q.getXRefTable();
  std::set<int> streams;
  for (const auto& [og, entry] : table) {
    if (entry.getType() == 2) streams.insert(entry.getObjStreamNumber());
  }
  if (streams.empty()) return;
  auto src = std::make_shared<PrefixSource>(file, file.size());
  for (int number : streams) object_stream(q, table, number, file, budget, measured, src, 0);
}

void scan_tokens(const InputFile& file) {
  using syntax::T;
  syntax::FileInput in(file, 0, file.size(), std::size_t{1} << 16);
  int depth = 0;             // dictionaries open in the object
  std::uint64_t length = 0;  // the stream dictionary's /Length, when `direct`
  bool direct = false;
  enum { NONE, KEY, VALUE, GENERATION } after = NONE;  // "/Length N", or "/Length N G R"
  for (syntax::Token t = syntax::lex(in); t.type != T::END; t = syntax::lex(in)) {
    if (t.too_long) {
      throw PdfLimitError(file.path().string(),
                          text::Sentence(N_("it holds a name, number or string at byte {at} longer than any "
                                            "document needs: read whole, it could take more memory than any "
                                            "computer has."),
                                         {{"at", std::to_string(t.pos)}}));
    }
    if (t.type == T::COMMENT) continue;
    if (after == KEY) {
      after = t.is_uint() ? VALUE : NONE;
      direct = t.is_uint();
      length = t.value;
      continue;
    }
    if (after == VALUE && t.is_uint()) {
      after = GENERATION;
      continue;
    }
    if (after == GENERATION && t.is_word("R")) direct = false;
    after = NONE;
    if (t.type == T::DICT_OPEN) {
      ++depth;
    } else if (t.type == T::DICT_CLOSE) {
      depth = std::max(depth - 1, 0);
    } else if (t.type == T::NAME && depth == 1 && t.text == "/Length") {
      after = KEY;
    } else if (t.is_word("obj") || t.is_word("endobj")) {
      depth = 0;
      direct = false;
    } else if (t.is_word("stream")) {
      if (in.peek() == '\r') in.get();
      if (in.peek() == '\n') in.get();
      const std::uint64_t data = in.pos();
      std::uint64_t end = data;
      if (direct && length <= file.size() - std::min(data, file.size())) {
        syntax::FileInput probe(file, data + length, file.size(), 64);
        probe.skip(syntax::SPACE);
        end = endstream_at(file, probe.pos()) ? probe.pos() : next_endstream(file, data);
      } else {
        end = next_endstream(file, data);
      }
      in.seek(end);
      depth = 0;
      direct = false;
    }
  }
}

}  // namespace pdfsig
