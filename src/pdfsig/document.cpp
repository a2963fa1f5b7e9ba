#include <qpdf/FileInputSource.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

#include "pdfsig/pdfsig.h"

namespace pdfsig {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSections = 100000;
constexpr int kMaxFieldDepth = 64;

// Finds `needle` at or after `from`; npos when absent.
std::uint64_t find_forward(const InputFile& f, std::uint64_t from, std::string_view needle) {
  constexpr std::size_t kChunk = 1 << 16;
  std::string buf;
  std::vector<std::uint8_t> chunk(kChunk);
  std::uint64_t base = from;
  while (base < f.size()) {
    std::size_t n = f.read_at(base, chunk);
    if (n == 0) break;
    buf.assign(reinterpret_cast<const char*>(chunk.data()), n);
    std::size_t hit = buf.find(needle);
    if (hit != std::string::npos) return base + hit;
    if (n < needle.size()) break;
    base += n - (needle.size() - 1);
    if (n < kChunk) break;
  }
  return std::string::npos;
}

std::string read_string(const InputFile& f, std::uint64_t offset, std::size_t n) {
  std::string s(n, '\0');
  s.resize(f.read_at(offset, {reinterpret_cast<std::uint8_t*>(s.data()), n}));
  return s;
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

struct Document::Impl {
  explicit Impl(const fs::path& path) : file(path) {}
  InputFile file;
  std::shared_ptr<InputSource> source;
  QPDF qpdf;
  bool strict = true;
  std::vector<XrefSection> sections;

  QPDFObjectHandle parse_at(std::uint64_t offset, const std::string& what) {
    source->seek(static_cast<qpdf_offset_t>(offset), SEEK_SET);
    QPDFTokenizer tokenizer;
    bool empty = false;
    QPDFObjectHandle o = QPDFObjectHandle::parse(source, what, tokenizer, empty, nullptr, &qpdf);
    if (empty || !o.isDictionary()) throw PdfError(file.path().string() + ": " + what + " is not a dictionary");
    return o;
  }

  void walk_sections() {
    std::set<std::uint64_t> seen;
    std::optional<std::uint64_t> next = last_startxref(file);
    while (next) {
      std::uint64_t offset = *next;
      if (!seen.insert(offset).second || seen.size() > kMaxSections) {
        throw PdfError(file.path().string() + ": loop in the cross-reference chain");
      }
      if (offset >= file.size()) throw PdfError(file.path().string() + ": /Prev beyond the end of the file");
      XrefSection s;
      s.offset = offset;
      QPDFObjectHandle dict;
      std::uint64_t after;
      if (read_string(file, offset, 4) == "xref") {
        s.kind = XrefKind::TABLE;
        std::uint64_t t = find_forward(file, offset, "trailer");
        if (t == std::string::npos) throw PdfError(file.path().string() + ": cross-reference table without trailer");
        dict = parse_at(t + 7, "trailer");
        s.has_xref_stm = dict.hasKey("/XRefStm");
        after = static_cast<std::uint64_t>(source->tell());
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
        dict = parse_at(static_cast<std::uint64_t>(source->tell()), "cross-reference stream");
        if (!dict.getKey("/Type").isNameAndEquals("/XRef")) {
          throw PdfError(file.path().string() + ": startxref does not point to a cross-reference section");
        }
        after = static_cast<std::uint64_t>(source->tell());
        QPDFObjectHandle length = dict.getKey("/Length");
        if (length.isInteger() && length.getIntValue() >= 0) {
          after += static_cast<std::uint64_t>(length.getIntValue());
        }
      }
      s.revision_end = eof_after(file, after);
      QPDFObjectHandle prev = dict.getKey("/Prev");
      if (prev.isInteger()) {
        if (prev.getIntValue() < 0) throw PdfError(file.path().string() + ": negative /Prev");
        s.prev = static_cast<std::uint64_t>(prev.getIntValue());
      } else if (!prev.isNull()) {
        throw PdfError(file.path().string() + ": /Prev is not an integer");
      }
      sections.push_back(s);
      next = s.prev;
    }
  }
};

Document::Document(const fs::path& path, bool strict) : impl_(std::make_unique<Impl>(path)) {
  impl_->strict = strict;
  int fd = ::dup(impl_->file.fd());
  FILE* fp = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
  if (!fp) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    throw std::system_error(e, std::generic_category(), "Cannot open " + path.string());
  }
  auto source = std::make_shared<FileInputSource>(path.c_str(), fp, true);
  impl_->source = source;
  QPDF& q = impl_->qpdf;
  q.setSuppressWarnings(true);
  q.setAttemptRecovery(!strict);
  try {
    q.processInputSource(source);
    impl_->walk_sections();
  } catch (const QPDFExc& e) {
    throw PdfError(e.what());
  }
  check_warnings();
}

Document::~Document() = default;

QPDF& Document::qpdf() { return impl_->qpdf; }
const InputFile& Document::file() const { return impl_->file; }
const std::vector<XrefSection>& Document::xref_sections() const { return impl_->sections; }

std::pair<int, int> Document::version() {
  int v = version_value(impl_->qpdf.getPDFVersion());
  QPDFObjectHandle cv = impl_->qpdf.getRoot().getKey("/Version");
  if (cv.isName()) v = std::max(v, version_value(cv.getName().substr(1)));
  return {v / 10, v % 10};
}

void Document::check_warnings() {
  if (!impl_->strict || !impl_->qpdf.anyWarnings()) return;
  std::vector<QPDFExc> w = impl_->qpdf.getWarnings();
  throw PdfError(w.empty() ? std::string("PDF warning") : std::string(w.front().what()));
}

std::vector<FormField> form_fields(QPDF& pdf) {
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
    QPDFObjGen container;
    int depth;
  };
  std::vector<Item> stack;
  auto push_kids = [&](QPDFObjectHandle array, QPDFObjGen array_container, const Item* parent,
                       const std::string& parent_name) {
    std::vector<Item> items;
    for (QPDFObjectHandle kid : array.aitems()) {
      if (!kid.isDictionary()) continue;
      if (parent && !kid.hasKey("/T")) continue;  // a widget, not a field
      Item it;
      it.dict = kid;
      it.parent_name = parent_name;
      it.type = parent ? parent->type : std::nullopt;
      it.value = parent ? parent->value : QPDFObjectHandle::newNull();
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
    f.value = v.isNull() ? it.value : v;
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
