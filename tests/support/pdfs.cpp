/*
 * Writes small PDF files for tests, byte by byte, and edits them by appending updates.
 * make_parts() numbers the objects, joins their bodies and computes the cross-reference table;
 * make_pdf() and write_pdf() then add the padding, in memory or straight to disk. For later
 * changes, PdfObjects reads a file through qpdf, helpers such as with_ref() and edited() turn its
 * dictionaries into new body text, and append_update() adds those bodies as another revision.
 * Bodies are plain text throughout, so malformed or unusual objects can be written as easily as
 * correct ones.
 */
#include "support/pdfs.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "pdfsig/pdfsig.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace testing_support {

namespace {

// Collects bodies and hands out numbers. A number can be reserved with an empty body and filled by
// set() later, which lets objects refer to each other in both directions. Numbers start at 1, so 0
// is free to mean "no object".
struct Builder {
  std::vector<std::string> objects;  // bodies; object n is objects[n - 1]
  int add(const std::string& body = "") {
    objects.push_back(body);
    return static_cast<int>(objects.size());
  }
  void set(int n, const std::string& body) { objects[static_cast<std::size_t>(n - 1)] = body; }
};

// Adds a field and its kids; returns its object number.
int add_field(Builder& b, const PdfField& f, int parent, int page, std::vector<int>& widgets) {
  // The number is reserved before the kids are added, because each kid writes it as its /Parent.
  // Kids thus get higher numbers than their parent.
  int n = b.add();
  // The name goes into the literal string unescaped, so it must not contain a backslash or an
  // unbalanced parenthesis.
  std::string body = "<< /T (" + f.name + ")";
  if (parent) body += " /Parent " + ref(parent);
  if (!f.type.empty()) {
    body += " /FT " + f.type;
    // Only a field with a type can have a widget; for a purely structural parent widget_on_page
    // has no effect.
    if (f.widget_on_page) {
      body += " /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 4 /P " + ref(page);
      widgets.push_back(n);
    }
  }
  if (!f.kids.empty()) {
    body += " /Kids [";
    // The recursion shares `widgets`, which ends up holding every widget of the tree in
    // depth-first order for the page's /Annots.
    for (const PdfField& k : f.kids) body += " " + ref(add_field(b, k, n, page, widgets));
    body += " ]";
  }
  b.set(n, body + " >>");
  return n;
}

}  // namespace

namespace {

// The file without the padding stream's bytes, which belong at `fill_at`.
struct PdfParts {
  std::string text;
  // Position in `text`, not in the finished file. Whatever follows it in `text` lies `fill` bytes
  // further on in the file.
  std::size_t fill_at = 0;
  std::size_t fill = 0;
};

PdfParts make_parts(const PdfSpec& spec) {
  Builder b;
  // Catalog, pages and page objects are reserved first, as their bodies need numbers that are not
  // yet known. This fixes the catalog as object 1 and the page tree as object 2.
  int catalog = b.add();
  int pages = b.add();
  std::vector<int> page_numbers;
  for (int i = 0; i < spec.pages; ++i) page_numbers.push_back(b.add());
  // The 44 bytes are 43 characters of operators and the newline before endstream.
  int content = b.add("<< /Length 44 >>\nstream\nBT /F1 24 Tf 100 700 Td (Hello World) Tj ET\nendstream");
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");

  std::vector<int> widgets;
  std::string catalog_extra;
  // A negative sig_flags means the entry is not written, while 0 is written as such. Without
  // fields, flags or NeedAppearances the catalog gets no form at all.
  if (!spec.fields.empty() || spec.sig_flags >= 0 || spec.need_appearances) {
    std::string fields;
    // All widgets go on the first page, so a spec with fields needs at least one page.
    for (const PdfField& f : spec.fields) fields += " " + ref(add_field(b, f, 0, page_numbers[0], widgets));
    std::string form = "<< /Fields [" + fields + " ]";
    if (spec.sig_flags >= 0) form += " /SigFlags " + std::to_string(spec.sig_flags);
    if (spec.need_appearances) form += " /NeedAppearances true";
    catalog_extra += " /AcroForm " + ref(b.add(form + " >>"));
  }
  if (spec.xmp) {
    std::string packet =
        "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
        "xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">"
        "<xmp:ModifyDate>2020-01-01T00:00:00Z</xmp:ModifyDate><pdf:Producer>Test &amp; Co</pdf:Producer>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
    catalog_extra += " /Metadata " + ref(b.add("<< /Type /Metadata /Subtype /XML /Length " +
                                               std::to_string(packet.size()) + " >>\nstream\n" + packet +
                                               "\nendstream"));
  }
  if (spec.catalog_version) catalog_extra += " /Version /" + *spec.catalog_version;
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(pages) + catalog_extra + " >>");
  std::string kids;
  for (int p : page_numbers) kids += " " + ref(p);
  b.set(pages, "<< /Type /Pages /Kids [" + kids + " ] /Count " + std::to_string(spec.pages) + " >>");
  for (std::size_t i = 0; i < page_numbers.size(); ++i) {
    std::string page = "<< /Type /Page /Parent " + ref(pages) + " /MediaBox [0 0 612 792] /Contents " +
                       ref(content) + " /Resources << /Font << /F1 " + ref(font) + " >> >>";
    if (i == 0 && !widgets.empty()) {
      std::string annots = "[";
      for (int w : widgets) annots += " " + ref(w);
      annots += " ]";
      // When the array is indirect, it becomes an object of its own and the page holds only a
      // reference to it.
      page += " /Annots " + (spec.annots_indirect ? ref(b.add(annots)) : annots);
    } else if (i == 0 && spec.annots_indirect) {
      page += " /Annots " + ref(b.add("[ ]"));
    }
    b.set(page_numbers[i], page + " >>");
  }
  int padding = 0;
  if (spec.padding) {
    // The stream's bytes are left out here and filled in when written.
    padding = b.add("<< /Length " + std::to_string(spec.padding) + " >>\nstream\n");
  }
  int info = 0;
  if (spec.producer) info = b.add("<< /Producer (" + *spec.producer + ") /Title (Test) >>");

  std::string out = "%PDF-" + spec.version + "\n%\xe2\xe3\xcf\xd3\n";
  PdfParts parts;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < b.objects.size(); ++i) {
    // Takes the position in the finished file: `fill` is 0 until the padding object has been
    // passed and its full size after that. With 1000 bytes of padding, an object at 5000 in the
    // text is listed at 6000.
    offsets.push_back(out.size() + parts.fill);
    out += std::to_string(i + 1) + " 0 obj\n" + b.objects[i];
    if (static_cast<int>(i + 1) == padding) {
      // The body of the padding object ends right after "stream" and its newline, so this is where
      // the left-out bytes belong.
      parts.fill_at = out.size();
      parts.fill = spec.padding;
      out += "\nendstream";
    }
    out += "\nendobj\n";
  }
  // One more than the highest number, since object 0 counts too.
  int size = static_cast<int>(b.objects.size()) + 1;
  std::string trailer_extra;
  std::vector<std::size_t> extra_offsets;
  if (spec.hybrid) {
    // One more object, only in an object stream that only the /XRefStm stream lists.
    int hidden = size, objstm = size + 1, xrefstm = size + 2;
    std::string inner = "<< /Hidden true >>";
    // An object stream opens with pairs of object number and offset, and /First says where the
    // objects begin. For number 10 the header "10 0 " has 5 bytes and the object 18, so /Length is
    // 23.
    std::string header = std::to_string(hidden) + " 0 ";
    offsets.push_back(out.size() + parts.fill);
    out += std::to_string(objstm) + " 0 obj\n<< /Type /ObjStm /N 1 /First " + std::to_string(header.size()) +
           " /Length " + std::to_string(header.size() + inner.size()) + " >>\nstream\n" + header + inner +
           "\nendstream\nendobj\n";
    std::size_t xrefstm_offset = out.size() + parts.fill;
    offsets.push_back(xrefstm_offset);
    // One entry in the widths 1, 4 and 2: type 2 (compressed), the object stream's number with its
    // high byte first, and index 0 within it. Only the lowest byte of the number is filled, so it
    // must stay below 256. The zeros are added as single characters because a C string would end
    // at the first one.
    std::string data = std::string("\x02") + '\0' + '\0' + '\0' + static_cast<char>(objstm) + '\0' + '\0';
    out += std::to_string(xrefstm) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xrefstm + 1) + " /Index [" +
           std::to_string(hidden) + " 1] /W [1 4 2] /Length " + std::to_string(data.size()) + " >>\nstream\n" +
           data + "\nendstream\nendobj\n";
    trailer_extra += " /XRefStm " + std::to_string(xrefstm_offset);
    size = xrefstm + 1;
  }
  std::size_t xref = out.size() + parts.fill;
  // Counts the listed objects, object 0 and, in a hybrid file, the hidden object. Nine plain
  // objects give 10 entries; the hybrid form gives 11 + 1 + 1 = 13, equal to /Size.
  out += "xref\n0 " + std::to_string(offsets.size() + 1 + (spec.hybrid ? 1 : 0)) + "\n0000000000 65535 f\r\n";
  char line[32];
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    // The hidden object's number lies between the plain objects and the object stream, so its
    // entry has to come just before that stream's. Otherwise every later entry would describe the
    // wrong number.
    if (spec.hybrid && i == b.objects.size()) {
      out += "0000000000 00000 f\r\n";  // the hidden object: free in the table
    }
    // Each entry must be exactly 20 bytes, 18 characters and a two-byte line end, because readers
    // find an entry by multiplying.
    std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", offsets[i]);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(size) + " /Root " + ref(catalog);
  if (info) out += " /Info " + ref(info);
  if (spec.id) out += " /ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>]";
  out += trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF";
  if (spec.final_newline) out += "\n";
  parts.text = std::move(out);
  return parts;
}

}  // namespace

// Returns the whole file in memory. Without padding, the insertion adds nothing at position 0.
std::string make_pdf(const PdfSpec& spec) {
  PdfParts parts = make_parts(spec);
  parts.text.insert(parts.fill_at, parts.fill, 'x');
  return parts.text;
}

// Gives the same bytes as make_pdf() but writes the padding in pieces of 1 MiB, so a very large
// file needs little memory.
void write_pdf(const std::filesystem::path& path, const PdfSpec& spec) {
  PdfParts parts = make_parts(spec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(parts.text.data(), static_cast<std::streamsize>(parts.fill_at));
  std::string chunk(1 << 20, 'x');
  for (std::size_t left = parts.fill; left;) {
    std::size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out.write(parts.text.data() + parts.fill_at, static_cast<std::streamsize>(parts.text.size() - parts.fill_at));
  // A stream keeps its failed state, so a failed open or an earlier failed write still shows here.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void qpdf_convert(const std::filesystem::path& in, const std::filesystem::path& out,
                  const std::vector<std::string>& args) {
  std::vector<std::string> argv{"qpdf"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(in.string());
  argv.push_back(out.string());
  ProcessResult r = run_process(argv);
  // qpdf also exits with a status other than 0 when it merely warns, so such an input throws as
  // well.
  if (r.exit_status != 0) throw std::runtime_error("qpdf failed:\n" + r.err + r.out);
}

namespace {

// Trailer values as PDF text, ready to be copied into a new trailer; an empty string means the
// entry is missing.
struct Trailer {
  int size = 0;
  std::string root, info, id, encrypt;
  std::uint64_t startxref = 0;
};

Trailer trailer_of(const std::filesystem::path& file) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(file.c_str());
  QPDFObjectHandle t = q.getTrailer();
  Trailer out;
  out.size = static_cast<int>(t.getKey("/Size").getIntValue());
  // Unparsing an indirect value gives its reference, such as "1 0 R", not the object behind it.
  out.root = t.getKey("/Root").unparse();
  if (t.hasKey("/Info")) out.info = t.getKey("/Info").unparse();
  if (t.hasKey("/ID")) out.id = t.getKey("/ID").unparse();
  if (t.hasKey("/Encrypt")) out.encrypt = t.getKey("/Encrypt").unparse();
  std::string pdf = read_file(file);
  std::size_t sx = pdf.rfind("startxref");
  // The last startxref in the file belongs to the newest revision. stoull stops at the first
  // character that is no digit, so the rest of the file does no harm.
  out.startxref = std::stoull(pdf.substr(pdf.find_first_of("0123456789", sx)));
  return out;
}

}  // namespace

// Appends one revision with a classic table and returns the offset of each object written. An
// empty body frees that object instead, and an empty `root` keeps the present catalog.
std::map<int, std::size_t> append_update(const std::filesystem::path& file, const std::map<int, std::string>& objects,
                                         const std::string& root) {
  Trailer t = trailer_of(file);
  std::string out = read_file(file);
  // Without a line end, the first new object would run into the %%EOF before it.
  if (out.back() != '\n') out += '\n';
  std::map<int, std::size_t> offsets;
  int size = t.size;
  for (const auto& [n, body] : objects) {
    // Freed numbers count as well. With /Size 10, an update that touches object 12 raises it to
    // 13; touching object 4 leaves it at 10.
    size = std::max(size, n + 1);
    if (body.empty()) continue;
    offsets[n] = out.size();
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n";
  for (const auto& [n, body] : objects) {
    char entry[32];
    if (body.empty()) {
      // A freed entry has next free object 0 and generation 1, and the object gets no offset in
      // the result.
      std::snprintf(entry, sizeof entry, "%010d 00001 f\r\n", 0);
    } else {
      std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", offsets[n]);
    }
    // Each object gets a subsection of its own, so the numbers need not be consecutive.
    out += std::to_string(n) + " 1\n" + entry;
  }
  // /Prev points to the section that was newest until now, which keeps all untouched objects
  // reachable. The other entries are repeated because readers take the newest trailer.
  out += "trailer\n<< /Size " + std::to_string(size) + " /Root " + (root.empty() ? t.root : root) +
         " /Prev " + std::to_string(t.startxref);
  if (!t.info.empty()) out += " /Info " + t.info;
  if (!t.id.empty()) out += " /ID " + t.id;
  if (!t.encrypt.empty()) out += " /Encrypt " + t.encrypt;
  out += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  write_file(file, out);
  return offsets;
}

// Warnings are turned off before reading, since they would otherwise be printed while the file is
// parsed. Handles taken from this object depend on q and must not outlive it.
PdfObjects::PdfObjects(const std::filesystem::path& file) {
  q.setSuppressWarnings(true);
  q.processFile(file.c_str());
}

QPDFObjectHandle PdfObjects::page() {
  QPDFObjectHandle node = q.getRoot().getKey("/Pages");
  // Follows the first kid down to a node without /Kids. The limit of 32 levels ends the walk even
  // in a tree that loops back on itself.
  for (int depth = 0; depth < 32 && node.getKey("/Kids").isArray(); ++depth)
    node = node.getKey("/Kids").getArrayItem(0);
  return node;
}

QPDFObjectHandle PdfObjects::field(const std::string& name) {
  for (const pdfsig::FormField& f : pdfsig::form_fields(q)) {
    if (f.name == name) return f.dict;
  }
  // Throws, unlike field_named(), so a test that edits a field stops at once if the name is wrong.
  throw std::runtime_error("no field " + name);
}

// The trailer's /Size is also the first unused object number, so tests can give it to a new
// object.
int PdfObjects::size() { return static_cast<int>(q.getTrailer().getKey("/Size").getIntValue()); }

// Works on a shallow copy, so the document read into q stays unchanged. The value is parsed
// without a document and therefore cannot contain references; with_ref() is for those.
std::string PdfObjects::with(QPDFObjectHandle dict, const std::string& key, const std::string& value) {
  QPDFObjectHandle copy = dict.shallowCopy();
  copy.replaceKey(key, QPDFObjectHandle::parse(value, "test value"));
  return copy.unparse();
}

// Sets a placeholder name and swaps it for `value` in the finished text, so the value may hold
// references or anything else that parse() would refuse. The 23 is the placeholder's length with
// its slash.
std::string PdfObjects::with_ref(QPDFObjectHandle dict, const std::string& key, const std::string& value) {
  QPDFObjectHandle copy = dict.shallowCopy();
  copy.replaceKey(key, QPDFObjectHandle::newName("/QuervelTestPlaceholder"));
  std::string text = copy.unparse();
  return text.replace(text.find("/QuervelTestPlaceholder"), 23, value);
}

std::string ref(int n) { return std::to_string(n) + " 0 R"; }

// Does what with_ref() does for several keys at once. The marks end in A, B, C and so on, so there
// can be at most 26 entries, and the keys must differ: a second use of a key would overwrite the
// first mark, and the search for it would fail.
std::string edited(QPDFObjectHandle dict, const std::vector<std::pair<std::string, std::string>>& entries) {
  QPDFObjectHandle copy = dict.shallowCopy();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    copy.replaceKey(entries[i].first, QPDFObjectHandle::newName("/QuervelTestValue" + std::string(1, char('A' + i))));
  }
  std::string text = copy.unparse();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string mark = "/QuervelTestValue" + std::string(1, char('A' + i));
    text.replace(text.find(mark), mark.size(), entries[i].second);
  }
  return text;
}

// Gives the array's text with `item` added in front or at the end. "[ 5 0 R ]" with "9 0 R" first
// becomes "[ 9 0 R 5 0 R ]"; anything that is not an array counts as empty.
std::string with_item(QPDFObjectHandle list, const std::string& item, bool first) {
  std::string out = "[";
  if (first) out += " " + item;
  if (list.isArray()) {
    for (QPDFObjectHandle x : list.aitems()) out += " " + x.unparse();
  }
  if (!first) out += " " + item;
  return out + " ]";
}

std::string deflated(std::string_view data, int level) {
  // Holds the worst-case size at first; compress2 takes it as the room available and replaces it
  // with the length used, to which the string is then cut.
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), level) != Z_OK) {
    throw std::runtime_error("zlib cannot compress");
  }
  out.resize(n);
  return out;
}

}  // namespace testing_support
