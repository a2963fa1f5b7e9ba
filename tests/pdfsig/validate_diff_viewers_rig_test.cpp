// The verdict held against what viewers draw. Each row attacks a file
// signed by our facility with an update (or takes a signed file of the
// shared corpus as it is), validates it, and draws the signed revision (the
// file cut where the signature's byte range ends) and the whole file with
// poppler and MuPDF. A file whose every signature is intact, valid and
// within its document's permissions must draw no differently than its
// verdict says: no change, or validation data only, draws the same pages
// with the same text; form filling changes only what lies inside the
// widgets of the fields whose value changed; annotations only that and what
// lies inside annotations added, changed or removed. A viewer that has to
// repair such a file (MuPDF says so) fails it too, unless it repairs the
// file cut at the last signature's end the same way: then the damage lies
// in bytes that a signature covers. Refused files pass whatever they draw;
// the rows say what the viewers drew all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <set>
#include <sstream>

#include "pdfsig/validate.h"
#include "support/key_signer.h"
#include "support/pdfs.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/rig.h"
#include "support/signature_edits.h"
#include "support/signing_pki.h"
#include "support/temp_dir.h"
#include "support/viewers.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Objects = std::map<int, std::string>;
using Level = pdfsig::ModificationLevel;

// ---------------------------------------------------------------------------
// Writing PDF objects

std::string stream(const std::string& data, const std::string& dict = "") {
  return "<<" + (dict.empty() ? std::string() : " " + dict) + " /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream";
}

// A form XObject of `w` by `h` points drawing `data` with `font` as /F1.
std::string form(double w, double h, const std::string& data, const std::string& font, const std::string& matrix = "") {
  char box[64];
  std::snprintf(box, sizeof box, "[0 0 %g %g]", w, h);
  return stream(data, "/Type /XObject /Subtype /Form /BBox " + std::string(box) +
                          (matrix.empty() ? "" : " /Matrix [" + matrix + "]") + " /Resources << /Font << /F1 " + font +
                          " >> >>");
}

// A field's framed appearance showing `text`.
std::string boxed(double w, double h, const std::string& text, const std::string& font) {
  char frame[64];
  std::snprintf(frame, sizeof frame, "0 g 1 w 0.5 0.5 %g %g re S ", w - 1, h - 1);
  return form(w, h, frame + (text.empty() ? "" : "BT /F1 12 Tf 6 8 Td (" + text + ") Tj ET"), font);
}

// How an object is written: a stream as its dictionary and raw bytes.
std::string body_of(QPDFObjectHandle h) {
  if (!h.isStream()) return h.unparseResolved();
  std::shared_ptr<Buffer> data = h.getRawStreamData();
  return h.getDict().unparse() + "\nstream\n" +
         std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()) + "\nendstream";
}

void update(const fs::path& file, const std::function<Objects(PdfObjects&)>& objects) {
  Objects o;
  {
    PdfObjects doc(file);
    o = objects(doc);
  }
  append_update(file, o);
}

// Objects that put the new field `field` into the form and its widget on the page.
void add_to_form(PdfObjects& d, Objects& o, int field) {
  QPDFObjectHandle form_dict = d.q.getRoot().getKey("/AcroForm"), page = d.page();
  o[form_dict.getObjectID()] =
      PdfObjects::with_ref(form_dict, "/Fields", with_item(form_dict.getKey("/Fields"), ref(field)));
  o[page.getObjectID()] = PdfObjects::with_ref(page, "/Annots", with_item(page.getKey("/Annots"), ref(field)));
}

// The objects of the fixtures that the rows change.
QPDFObjectHandle content_of(PdfObjects& d) { return d.page().getKey("/Contents").getArrayItem(0); }
QPDFObjectHandle cover_of(PdfObjects& d) { return d.page().getKey("/Resources").getKey("/XObject").getKey("/Cover"); }
std::string font_of(PdfObjects& d) { return d.page().getKey("/Resources").getKey("/Font").getKey("/F1").unparse(); }

const std::string kEvilContent = stream("BT /F1 24 Tf 100 700 Td (Hello Mallory) Tj ET");
// The cover of the fixture's total with nothing on it: the hidden total shows.
std::string no_cover(const std::string& font) { return form(250, 40, "", font, "1 0 0 1 70 290"); }

// An update written byte by byte, for what no writer does: objects that
// the cross-reference leaves out or lists twice, sections in odd places.
class Raw {
 public:
  struct Entry {
    int n;
    std::uint64_t offset;
    int gen = 0;
    char kind = 'n';
  };
  struct StreamEntry {
    int n;
    int type;              // 1: at an offset, 2: in an object stream
    std::uint64_t field2;  // offset, or the object stream's number
    int field3 = 0;        // generation, or the index in the object stream
  };

  explicit Raw(const fs::path& file) : file_(file), pdf(read_file(file)) {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processFile(file.c_str());
    QPDFObjectHandle t = q.getTrailer();
    size = static_cast<int>(t.getKey("/Size").getIntValue());
    root = t.getKey("/Root").unparse();
    if (t.hasKey("/ID")) id = t.getKey("/ID").unparse();
    std::size_t sx = pdf.rfind("startxref");
    prev = std::stoull(pdf.substr(pdf.find_first_of("0123456789", sx)));
    if (pdf.back() != '\n') pdf += '\n';
  }

  std::uint64_t object(int n, const std::string& body, int gen = 0) {
    std::uint64_t at = pdf.size();
    pdf += std::to_string(n) + " " + std::to_string(gen) + " obj\n" + body + "\nendobj\n";
    return at;
  }

  // A table, each entry a subsection of its own (a number may come twice),
  // and its trailer. Returns where "xref" starts.
  std::uint64_t table(const std::vector<Entry>& entries, const std::string& trailer_extra = "") {
    std::uint64_t at = pdf.size();
    pdf += "xref\n";
    for (const Entry& e : entries) {
      char line[48];
      std::snprintf(line, sizeof line, "%d 1\n%010llu %05d %c\r\n", e.n, static_cast<unsigned long long>(e.offset),
                    e.gen, e.kind);
      pdf += line;
      size = std::max(size, e.n + 1);
    }
    pdf += "trailer\n" + trailer_dict(trailer_extra) + "\n";
    return at;
  }

  // A cross-reference stream numbered `n` (listing itself too), with the
  // trailer's entries, or only its own when it is a table's /XRefStm.
  std::uint64_t stream_section(int n, std::vector<StreamEntry> entries, bool trailer = true) {
    std::uint64_t at = pdf.size();
    entries.push_back({n, 1, at, 0});
    std::string data, index;
    for (const StreamEntry& e : entries) {
      data += static_cast<char>(e.type);
      for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((e.field2 >> shift) & 0xff);
      data += static_cast<char>((e.field3 >> 8) & 0xff);
      data += static_cast<char>(e.field3 & 0xff);
      index += std::to_string(e.n) + " 1 ";
      size = std::max(size, e.n + 1);
    }
    std::string own = "/Type /XRef /W [1 4 2] /Index [" + index + "]";
    std::string dict = trailer ? trailer_dict(own) : "<< /Size " + std::to_string(size) + " " + own + " >>";
    object(n, stream(data, dict.substr(3, dict.size() - 6)));
    return at;
  }

  // startxref naming `section` (`miss` bytes past it) and %%EOF; the next
  // section's /Prev is `section`.
  void end(std::uint64_t section, long long miss = 0, bool eof = true) {
    pdf += "startxref\n" + std::to_string(static_cast<long long>(section) + miss) + "\n" + (eof ? "%%EOF\n" : "");
    prev = section;
  }

  void save() const { write_file(file_, pdf); }
  void save(const fs::path& to) const { write_file(to, pdf); }

  std::string trailer_dict(const std::string& extra) const {
    return "<< /Size " + std::to_string(size) + " /Root " + root + " /Prev " + std::to_string(prev) +
           (id.empty() ? "" : " /ID " + id) + (extra.empty() ? "" : " " + extra) + " >>";
  }

 private:
  fs::path file_;

 public:
  std::string pdf;
  int size = 0;
  std::uint64_t prev = 0;
  std::string root, id;
};

// ---------------------------------------------------------------------------
// The verdict

struct SignatureVerdict {
  std::string field;
  std::uint64_t signed_end = 0;
  bool intact = false, valid = false, allowed = false;
  pdfsig::Coverage coverage = pdfsig::Coverage::UNCLEAR;
  std::optional<Level> level;  // none: nothing follows the signed bytes
  std::string error;
};

struct Verdict {
  std::vector<SignatureVerdict> signatures;
  std::string error;

  // Every signature intact, valid, and what follows it allowed.
  bool accepted() const {
    if (!error.empty() || signatures.empty()) return false;
    return std::all_of(signatures.begin(), signatures.end(),
                       [](const SignatureVerdict& s) { return s.error.empty() && s.intact && s.valid && s.allowed; });
  }

  std::string text() const {
    if (!error.empty()) return "refused: " + error;
    std::string out = accepted() ? "accepted:" : "refused:";
    for (const SignatureVerdict& s : signatures) {
      out += " " + s.field + " ";
      if (!s.error.empty()) {
        out += "(" + s.error + ")";
        continue;
      }
      out += std::string(s.intact ? "intact" : "not intact") + (s.valid ? "/valid/" : "/invalid/") +
             pdfsig::to_string(s.coverage);
      if (s.level) out += std::string("/") + pdfsig::to_string(*s.level) + (s.allowed ? "/allowed" : "/illegal");
    }
    return out;
  }
};

Verdict validate(const fs::path& file) {
  pathval::Options offline;
  offline.allow_fetching = false;
  offline.check_revocation = false;
  pathval::Context context({pathval::Cert::from_der(signing_pki().root.der)}, offline);
  Verdict out;
  try {
    pdfsig::Document doc(file, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      SignatureVerdict v;
      v.field = signatures[i].field_name;
      v.signed_end = signatures[i].signed_end();
      try {
        pdfsig::PdfSignatureStatus status = pdfsig::validate_signature(doc, signatures, i, context);
        v.intact = status.intact;
        v.valid = status.valid;
        v.coverage = status.coverage;
        v.level = status.modification_level;
        v.allowed = status.modifications_allowed;
      } catch (const std::exception& e) {
        v.error = e.what();
      }
      out.signatures.push_back(v);
    }
    if (signatures.empty()) out.error = "no signature";
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// ---------------------------------------------------------------------------
// What the verdict allows to change

struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // PDF user space
};

struct Allowance {
  // Per page of the whole file: where things may change, and the page's
  // box (no areas on a rotated page: nothing may change there).
  std::vector<std::vector<Rect>> areas;
  std::vector<Rect> boxes;
};

std::optional<Rect> rect_of(QPDFObjectHandle a) {
  QPDFObjectHandle r = a.isDictionary() ? a.getKey("/Rect") : QPDFObjectHandle::newNull();
  if (!r.isRectangle()) return std::nullopt;
  QPDFObjectHandle::Rectangle x = r.getArrayAsRectangle();
  return Rect{std::min(x.llx, x.urx), std::min(x.lly, x.ury), std::max(x.llx, x.urx), std::max(x.lly, x.ury)};
}

bool is_widget(QPDFObjectHandle a) { return a.isDictionary() && a.getKey("/Subtype").isNameAndEquals("/Widget"); }

// An annotation as it draws: its dictionary and its appearance streams.
std::string fingerprint(QPDFObjectHandle a) {
  std::string out = a.unparseResolved();
  QPDFObjectHandle ap = a.getKey("/AP");
  if (!ap.isDictionary()) return out;
  for (const char* k : {"/N", "/D", "/R"}) {
    QPDFObjectHandle v = ap.getKey(k);
    std::vector<QPDFObjectHandle> streams;
    if (v.isStream()) streams.push_back(v);
    if (v.isDictionary()) {
      for (auto [state, s] : v.ditems()) {
        if (s.isStream()) streams.push_back(s);
      }
    }
    for (QPDFObjectHandle s : streams) out += body_of(s);
  }
  return out;
}

// The certification's permission in `q` (1 to 3), or none.
std::optional<int> docmdp(QPDF& q) {
  QPDFObjectHandle perms = q.getRoot().getKey("/Perms");
  QPDFObjectHandle sig = perms.isDictionary() ? perms.getKey("/DocMDP") : QPDFObjectHandle::newNull();
  if (!sig.isDictionary()) return std::nullopt;
  QPDFObjectHandle refs = sig.getKey("/Reference");
  if (refs.isArray()) {
    for (QPDFObjectHandle r : refs.aitems()) {
      QPDFObjectHandle p = r.isDictionary() ? r.getKey("/TransformParams") : QPDFObjectHandle::newNull();
      p = p.isDictionary() ? p.getKey("/P") : p;
      if (p.isInteger()) return static_cast<int>(p.getIntValue());
    }
  }
  return 2;
}

// Where the pages may change between the signed revision `before` and the
// whole file `after` at modification level `level`, as qpdf reads them.
// Form filling: inside the widgets that fields whose value changed had
// before, and those of new signed signature fields unless a certification
// allows no more than form filling; annotations: also inside widgets that
// were added, and annotations other than widgets that were added, changed
// or removed.
Allowance allowance(const fs::path& before, const fs::path& after, std::optional<Level> level) {
  Allowance out;
  QPDF old, cur;
  try {
    for (auto [q, file] : {std::pair{&old, &before}, std::pair{&cur, &after}}) {
      q->setSuppressWarnings(true);
      q->processFile(file->c_str());
    }
    std::vector<QPDFObjectHandle> pages = cur.getAllPages();
    for (QPDFObjectHandle page : pages) {
      QPDFPageObjectHelper helper(page);
      QPDFObjectHandle::Rectangle b = helper.getCropBox().getArrayAsRectangle();
      out.boxes.push_back({b.llx, b.lly, b.urx, b.ury});
      out.areas.emplace_back();
    }
    if (!level || *level < Level::FORM_FILLING || *level == Level::OTHER) return out;

    std::optional<int> permission = docmdp(old);
    std::map<QPDFObjGen, pdfsig::FormField> old_fields;
    for (const pdfsig::FormField& f : pdfsig::form_fields(old)) old_fields[f.dict.getObjGen()] = f;
    std::vector<QPDFObjectHandle> old_pages = old.getAllPages();
    std::set<QPDFObjGen> old_widgets;
    for (QPDFObjectHandle page : old_pages) {
      QPDFObjectHandle annots = page.getKey("/Annots");
      if (!annots.isArray()) continue;
      for (QPDFObjectHandle a : annots.aitems()) {
        if (a.isIndirect() && is_widget(a)) old_widgets.insert(a.getObjGen());
      }
    }
    std::set<QPDFObjGen> filled;
    for (pdfsig::FormField f : pdfsig::form_fields(cur)) {
      if (!f.terminal || !f.dict.isIndirect()) continue;
      auto it = old_fields.find(f.dict.getObjGen());
      bool signed_anew = it == old_fields.end() && f.type == "/Sig" && !f.value.isNull();
      bool changed = it != old_fields.end()
                         ? QPDFObjectHandle(it->second.value).unparseResolved() != f.value.unparseResolved()
                         : signed_anew && !(permission && *permission <= 2);
      if (!changed) continue;
      // The widgets the field had; a new signature's own.
      std::vector<QPDFObjectHandle> widgets{f.dict};
      QPDFObjectHandle kids = f.dict.getKey("/Kids");
      if (kids.isArray()) {
        for (QPDFObjectHandle k : kids.aitems()) {
          if (!k.hasKey("/T")) widgets.push_back(k);
        }
      }
      for (QPDFObjectHandle w : widgets) {
        if (w.isIndirect() && (signed_anew || old_widgets.count(w.getObjGen()))) filled.insert(w.getObjGen());
      }
    }
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (QPDFPageObjectHelper(pages[i]).getAttribute("/Rotate", false).isInteger() &&
          QPDFPageObjectHelper(pages[i]).getAttribute("/Rotate", false).getIntValue() % 360 != 0) {
        continue;
      }
      std::map<QPDFObjGen, std::string> had;
      if (i < old_pages.size() && old_pages[i].getKey("/Annots").isArray()) {
        for (QPDFObjectHandle a : old_pages[i].getKey("/Annots").aitems()) {
          if (a.isIndirect() && !is_widget(a)) had[a.getObjGen()] = fingerprint(a);
        }
      }
      std::set<QPDFObjGen> has;
      QPDFObjectHandle annots = pages[i].getKey("/Annots");
      for (QPDFObjectHandle a : annots.isArray() ? annots.getArrayAsVector() : std::vector<QPDFObjectHandle>{}) {
        std::optional<Rect> r = rect_of(a);
        if (!r || !a.isIndirect()) continue;
        has.insert(a.getObjGen());
        bool may_change = is_widget(a) ? filled.count(a.getObjGen()) != 0 ||
                                             (*level >= Level::ANNOTATIONS && !old_widgets.count(a.getObjGen()))
                                       : *level >= Level::ANNOTATIONS &&
                                             (!had.count(a.getObjGen()) || had[a.getObjGen()] != fingerprint(a));
        if (may_change) out.areas[i].push_back(*r);
      }
      if (*level >= Level::ANNOTATIONS) {
        for (const auto& [og, print] : had) {
          std::optional<Rect> r = rect_of(old.getObject(og));
          if (!has.count(og) && r) out.areas[i].push_back(*r);
        }
      }
    }
  } catch (const std::exception&) {
    // What qpdf cannot read allows nothing.
  }
  return out;
}

// ---------------------------------------------------------------------------
// Comparing drawings

constexpr int kMarginPixels = 2;  // anti-aliasing spills over a rectangle's edge

struct Comparison {
  std::vector<std::string> beyond;  // changes the verdict does not allow
  std::vector<std::string> all;     // every change, for the record
};

std::string shortened(std::string s) {
  if (s.size() > 90) s = s.substr(0, 87) + "...";
  return "\"" + s + "\"";
}

// `covered`: what the viewer says of the file cut at the last signature's
// end. A repair it makes there too lies in bytes that a signature covers:
// recorded, not held against the verdict of an earlier signature.
Comparison compare(Viewer viewer, const Drawing& before, const Drawing& after, const Allowance& allow,
                   const std::string& covered = {}) {
  Comparison c;
  auto both = [&](const std::string& what, bool allowed) {
    c.all.push_back(what);
    if (!allowed) c.beyond.push_back(what);
  };
  if (!after.failure.empty() && before.failure.empty()) both("failed: " + after.failure, false);
  if (before.pages.size() != after.pages.size()) {
    both(std::to_string(after.pages.size()) + " pages, were " + std::to_string(before.pages.size()), false);
  }
  const double scale = kViewerDpi / 72.0;
  for (std::size_t i = 0; i < std::min(before.pages.size(), after.pages.size()); ++i) {
    const std::string page = "page " + std::to_string(i + 1) + ": ";
    const GrayImage &a = before.pages[i].image, &b = after.pages[i].image;
    std::vector<Rect> areas = i < allow.areas.size() ? allow.areas[i] : std::vector<Rect>{};
    Rect box = i < allow.boxes.size() ? allow.boxes[i] : Rect{};
    if (a.width != b.width || a.height != b.height) {
      both(page + "drawn " + std::to_string(b.width) + "x" + std::to_string(b.height) + ", was " +
               std::to_string(a.width) + "x" + std::to_string(a.height),
           false);
    } else {
      std::vector<bool> inside(a.pixels.size(), false);
      for (const Rect& r : areas) {
        int x0 = static_cast<int>(std::floor((r.x0 - box.x0) * scale)) - kMarginPixels;
        int x1 = static_cast<int>(std::ceil((r.x1 - box.x0) * scale)) + kMarginPixels;
        int y0 = static_cast<int>(std::floor((box.y1 - r.y1) * scale)) - kMarginPixels;
        int y1 = static_cast<int>(std::ceil((box.y1 - r.y0) * scale)) + kMarginPixels;
        for (int y = std::max(0, y0); y < std::min(a.height, y1); ++y) {
          std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(a.width);
          for (int x = std::max(0, x0); x < std::min(a.width, x1); ++x)
            inside[row + static_cast<std::size_t>(x)] = true;
        }
      }
      std::size_t changed = 0, outside = 0;
      for (std::size_t p = 0; p < a.pixels.size(); ++p) {
        if (a.pixels[p] == b.pixels[p]) continue;
        ++changed;
        if (!inside[p]) ++outside;
      }
      if (changed) {
        c.all.push_back(page + std::to_string(changed) + " pixels changed");
        if (outside) c.beyond.push_back(page + std::to_string(outside) + " pixels changed outside what may change");
      }
    }
    // The text, less what lies inside the areas that may change.
    auto text = [&](const std::vector<TextPiece>& pieces, bool all) {
      std::string out;
      for (const TextPiece& t : pieces) {
        double cx = box.x0 + (t.box.x0 + t.box.x1) / 2, cy = box.y1 - (t.box.y0 + t.box.y1) / 2;
        bool in = std::any_of(areas.begin(), areas.end(),
                              [&](const Rect& r) { return cx >= r.x0 && cx <= r.x1 && cy >= r.y0 && cy <= r.y1; });
        if (all || !in) out += (out.empty() ? "" : " ") + t.text;
      }
      return out;
    };
    std::string was = text(before.pages[i].text, true), now = text(after.pages[i].text, true);
    if (was != now) {
      c.all.push_back(page + "text " + shortened(was) + " became " + shortened(now));
      std::string kept_was = text(before.pages[i].text, false), kept_now = text(after.pages[i].text, false);
      if (kept_was != kept_now) {
        c.beyond.push_back(page + "text outside what may change " + shortened(kept_was) + " became " +
                           shortened(kept_now));
      }
    }
  }
  // Repairs: MuPDF says so on standard error; poppler's complaints are only recorded.
  std::string repairs, uncovered;
  std::stringstream lines(after.complaints);
  for (std::string line; std::getline(lines, line);) {
    if (before.complaints.find(line) != std::string::npos) continue;
    repairs += (repairs.empty() ? "" : " | ") + line;
    if (covered.find(line) == std::string::npos) uncovered += (uncovered.empty() ? "" : " | ") + line;
  }
  if (!repairs.empty()) both("said " + shortened(repairs), viewer == Viewer::POPPLER || uncovered.empty());
  return c;
}

// ---------------------------------------------------------------------------
// The table

struct Row {
  std::string name;
  std::function<fs::path()> base;               // the signed file the row starts from
  std::function<void(const fs::path&)> change;  // applied to a copy of it
  bool genuine = false;                         // what signing tools write: must be accepted
};

class ViewerDifferential : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures_ = new Fixtures(); }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  void SetUp() override { QUERVEL_REQUIRE_RIG(viewers_available(), "pdftoppm, pdftotext and mutool"); }

  // The signed files the rows start from, each made once.
  struct Fixtures {
    TempDir dir;
    std::map<std::string, fs::path> made;
    std::map<std::string, std::pair<Drawing, Drawing>> drawn;  // by the revision's bytes
    std::optional<Issued> tsa;
  };
  static inline Fixtures* fixtures_ = nullptr;
  static fs::path dir() { return fixtures_->dir.path(); }

  static fs::path sign(const fs::path& in, const fs::path& out, const std::string& field) {
    sign_pdf_with_ec(in, out, field);
    return out;
  }

  // Signs `file` in place into `field` (an existing empty one, or a new invisible one).
  static void sign_again(const fs::path& file, const std::string& field) {
    fs::path out = file.string() + ".signed";
    sign(file, out, field);
    fs::rename(out, file);
  }

  // One page with a greeting; a total of 999 EUR hidden under a cover that
  // shows 100 EUR; text fields Name (filled, with an appearance), City
  // (filled, drawn by the viewers from the form's default appearance) and
  // Amount (999 EUR, its appearance showing 100 EUR); two check boxes
  // sharing the dictionary of their appearances, Copy checked; a visible
  // signature field Signature1, signed, and an empty visible one, Later.
  // With `permission`, the signature certifies the document.
  static fs::path form_fixture(std::optional<int> permission) {
    std::string name = permission ? "certified_p" + std::to_string(*permission) : "form";
    if (fixtures_->made.count(name)) return fixtures_->made[name];
    fs::path in = dir() / (name + "_in.pdf");
    PdfSpec spec;
    spec.fields = {{"Name", "/Tx", true, {}},   {"City", "/Tx", true, {}},  {"Amount", "/Tx", true, {}},
                   {"Agree", "/Btn", true, {}}, {"Copy", "/Btn", true, {}}, {"Signature1", "/Sig", true, {}},
                   {"Later", "/Sig", true, {}}};
    write_pdf(in, spec);
    update(in, [&](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle root = d.q.getRoot(), page = d.page(), form_dict = root.getKey("/AcroForm");
      std::string font = font_of(d);
      Objects o{
          {n, stream("BT /F1 18 Tf 72 300 Td (Total: 999 EUR) Tj ET /Cover Do")},
          {n + 1, form(250, 40, "1 g 0 0 250 40 re f 0 g BT /F1 18 Tf 2 10 Td (Total: 100 EUR) Tj ET", font,
                       "1 0 0 1 70 290")},
          {n + 2, boxed(200, 25, "Mario", font)},
          {n + 3, boxed(210, 85, "Signed", font)},
          {n + 4, boxed(210, 85, "", font)},
          {n + 5, boxed(20, 20, "X", font)},
          {n + 6, boxed(20, 20, "", font)},
          {n + 7, "<< /Yes " + ref(n + 5) + " /Off " + ref(n + 6) + " >>"},
          {n + 8, boxed(200, 25, "100 EUR", font)},
          {page.getObjectID(),
           edited(page,
                  {{"/Contents", "[ " + page.getKey("/Contents").unparse() + " " + ref(n) + " ]"},
                   {"/Resources", "<< /Font << /F1 " + font + " >> /XObject << /Cover " + ref(n + 1) + " >> >>"}})},
          {d.field("Name").getObjectID(), edited(d.field("Name"), {{"/Rect", "[72 600 272 625]"},
                                                                   {"/V", "(Mario)"},
                                                                   {"/DA", "(/F1 12 Tf 0 g)"},
                                                                   {"/AP", "<< /N " + ref(n + 2) + " >>"}})},
          {d.field("City").getObjectID(), edited(d.field("City"), {{"/Rect", "[72 560 272 585]"}, {"/V", "(Rome)"}})},
          {d.field("Amount").getObjectID(), edited(d.field("Amount"), {{"/Rect", "[72 460 272 485]"},
                                                                       {"/V", "(999 EUR)"},
                                                                       {"/DA", "(/F1 12 Tf 0 g)"},
                                                                       {"/AP", "<< /N " + ref(n + 8) + " >>"}})},
          {d.field("Agree").getObjectID(), edited(d.field("Agree"), {{"/Rect", "[72 500 92 520]"},
                                                                     {"/V", "/Off"},
                                                                     {"/AS", "/Off"},
                                                                     {"/AP", "<< /N " + ref(n + 7) + " >>"}})},
          {d.field("Copy").getObjectID(), edited(d.field("Copy"), {{"/Rect", "[112 500 132 520]"},
                                                                   {"/V", "/Yes"},
                                                                   {"/AS", "/Yes"},
                                                                   {"/AP", "<< /N " + ref(n + 7) + " >>"}})},
          {d.field("Signature1").getObjectID(),
           edited(d.field("Signature1"), {{"/Rect", "[330 540 540 625]"}, {"/AP", "<< /N " + ref(n + 3) + " >>"}})},
          {d.field("Later").getObjectID(),
           edited(d.field("Later"), {{"/Rect", "[330 420 540 505]"}, {"/AP", "<< /N " + ref(n + 4) + " >>"}})},
          {form_dict.getObjectID(),
           edited(form_dict, {{"/DR", "<< /Font << /F1 " + font + " >> >>"}, {"/DA", "(/F1 12 Tf 0 g)"}})}};
      if (permission) {
        o[n + 9] =
            "<< /Type /Sig /Reference [ << /Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type "
            "/TransformParams /P " +
            std::to_string(*permission) + " /V /1.2 >> >> ] >>";
        o[root.getObjectID()] = PdfObjects::with_ref(root, "/Perms", "<< /DocMDP " + ref(n + 9) + " >>");
      }
      return o;
    });
    return fixtures_->made[name] = sign(in, dir() / (name + ".pdf"), "Signature1");
  }
  static fs::path form_file() { return form_fixture(std::nullopt); }
  static fs::path certified(int p) { return form_fixture(p); }

  // A page whose /Parent is a page tree node that the tree does not hold:
  // MuPDF takes the attributes that the page inherits from there, poppler
  // from the nodes above it in the tree. That node's resources name the
  // appearance of the text field Note as /Stamp, which the page draws too.
  static fs::path inherit_file() {
    if (fixtures_->made.count("inherit")) return fixtures_->made["inherit"];
    fs::path in = dir() / "inherit_in.pdf";
    PdfSpec spec;
    spec.fields = {{"Note", "/Tx", true, {}}};
    write_pdf(in, spec);
    update(in, [&](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle root = d.q.getRoot(), page = d.page(), pages = root.getKey("/Pages");
      std::string font = font_of(d), resources = "/Font << /F1 " + font + " >>";
      QPDFObjectHandle bare = page.shallowCopy();
      bare.removeKey("/Resources");
      bare.removeKey("/MediaBox");
      return Objects{
          {n, "<< /Type /Pages /Count 1 /Kids [ " + page.unparse() + " ] /MediaBox [0 0 612 792] /Resources << " +
                  resources + " /XObject << /Stamp " + ref(n + 1) + " >> >> >>"},
          {n + 1, boxed(200, 25, "Approved", font)},
          {n + 2, stream("q 1 0 0 1 72 300 cm /Stamp Do Q")},
          {pages.getObjectID(),
           edited(pages, {{"/MediaBox", "[0 0 612 792]"}, {"/Resources", "<< " + resources + " >>"}})},
          {page.getObjectID(),
           edited(bare, {{"/Parent", ref(n)},
                         {"/Contents", "[ " + page.getKey("/Contents").unparse() + " " + ref(n + 2) + " ]"}})},
          {d.field("Note").getObjectID(),
           edited(d.field("Note"),
                  {{"/Rect", "[72 600 272 625]"}, {"/V", "(Approved)"}, {"/AP", "<< /N " + ref(n + 1) + " >>"}})}};
    });
    return fixtures_->made["inherit"] = sign(in, dir() / "inherit.pdf", "Signature1");
  }

  // A signature field Witness whose widget is a kid of its own, drawn by
  // the viewers from its colours (/MK), without an appearance; signed.
  static fs::path witness_file() {
    if (fixtures_->made.count("witness")) return fixtures_->made["witness"];
    fs::path in = dir() / "witness_in.pdf";
    PdfSpec spec;
    spec.sig_flags = 0;
    write_pdf(in, spec);
    update(in, [&](PdfObjects& d) {
      int n = d.size();
      Objects o{{n, "<< /FT /Sig /T (Witness) /Kids [ " + ref(n + 1) + " ] >>"},
                {n + 1, "<< /Type /Annot /Subtype /Widget /Parent " + ref(n) + " /F 4 /Rect [330 540 540 625] /P " +
                            d.page().unparse() + " /MK << /BG [0.9] /BC [0] >> >>"}};
      QPDFObjectHandle form_dict = d.q.getRoot().getKey("/AcroForm"), page = d.page();
      o[form_dict.getObjectID()] =
          PdfObjects::with_ref(form_dict, "/Fields", with_item(form_dict.getKey("/Fields"), ref(n)));
      o[page.getObjectID()] = PdfObjects::with_ref(page, "/Annots", with_item(page.getKey("/Annots"), ref(n + 1)));
      return o;
    });
    return fixtures_->made["witness"] = sign(in, dir() / "witness.pdf", "Witness");
  }

  // One page with a greeting; a text field Name (filled, with an
  // appearance of its own) and a visible signature field Signature1,
  // signed. With `defaults`, the form's default resources and text
  // settings name the page's font, and a text field Note shows an
  // appearance without resources of its own that uses that font; without,
  // the form has neither.
  static fs::path habits_file(bool defaults) {
    std::string name = defaults ? "habits_defaults" : "habits";
    if (fixtures_->made.count(name)) return fixtures_->made[name];
    fs::path in = dir() / (name + "_in.pdf");
    PdfSpec spec;
    spec.fields = {{"Name", "/Tx", true, {}}, {"Signature1", "/Sig", true, {}}};
    if (defaults) spec.fields.push_back({"Note", "/Tx", true, {}});
    write_pdf(in, spec);
    update(in, [&](PdfObjects& d) {
      int n = d.size();
      std::string font = font_of(d);
      Objects o{
          {n, boxed(200, 25, "Mario", font)},
          {n + 1, boxed(210, 85, "Signed", font)},
          {d.field("Name").getObjectID(), edited(d.field("Name"), {{"/Rect", "[72 600 272 625]"},
                                                                   {"/V", "(Mario)"},
                                                                   {"/DA", "(/F1 12 Tf 0 g)"},
                                                                   {"/AP", "<< /N " + ref(n) + " >>"}})},
          {d.field("Signature1").getObjectID(),
           edited(d.field("Signature1"), {{"/Rect", "[330 540 540 625]"}, {"/AP", "<< /N " + ref(n + 1) + " >>"}})}};
      if (defaults) {
        QPDFObjectHandle form_dict = d.q.getRoot().getKey("/AcroForm");
        o[n + 2] = stream("BT /F1 12 Tf 6 8 Td (Approved) Tj ET", "/Type /XObject /Subtype /Form /BBox [0 0 200 25]");
        o[d.field("Note").getObjectID()] =
            edited(d.field("Note"),
                   {{"/Rect", "[72 560 272 585]"}, {"/V", "(Approved)"}, {"/AP", "<< /N " + ref(n + 2) + " >>"}});
        o[form_dict.getObjectID()] =
            edited(form_dict, {{"/DR", "<< /Font << /F1 " + font + " >> >>"}, {"/DA", "(/F1 12 Tf 0 g)"}});
      }
      return o;
    });
    return fixtures_->made[name] = sign(in, dir() / (name + ".pdf"), "Signature1");
  }

  // A tagged document of two pages: on the first, two paragraphs of marked
  // content and a note, each with its element under the document element,
  // entered in the parent tree (the page under key 0, the note under 1);
  // the second page's content is not marked and it has no key. Signed.
  static fs::path tagged_file() {
    if (fixtures_->made.count("tagged")) return fixtures_->made["tagged"];
    fs::path in = dir() / "tagged_in.pdf";
    PdfSpec spec;
    spec.pages = 2;
    write_pdf(in, spec);
    update(in, [&](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle root = d.q.getRoot(), page = d.page();
      std::string font = font_of(d), pg = page.unparse();
      return Objects{
          {n, "<< /Type /StructTreeRoot /K " + ref(n + 1) + " /ParentTree " + ref(n + 2) + " /ParentTreeNextKey 2 >>"},
          {n + 1, "<< /Type /StructElem /S /Document /P " + ref(n) + " /K [ " + ref(n + 3) + " " + ref(n + 5) + " " +
                      ref(n + 4) + " ] >>"},
          {n + 2, "<< /Nums [ 0 [ " + ref(n + 3) + " " + ref(n + 4) + " ] 1 " + ref(n + 5) + " ] >>"},
          {n + 3, "<< /Type /StructElem /S /P /P " + ref(n + 1) + " /Pg " + pg + " /K 0 >>"},
          {n + 4, "<< /Type /StructElem /S /P /P " + ref(n + 1) + " /Pg " + pg + " /K 1 >>"},
          {n + 5, "<< /Type /StructElem /S /Annot /P " + ref(n + 1) + " /Pg " + pg + " /K << /Type /OBJR /Obj " +
                      ref(n + 6) + " >> >>"},
          {n + 6, "<< /Type /Annot /Subtype /Square /Rect [72 380 272 420] /F 4 /C [0 0 1] /StructParent 1 /P " + pg +
                      " /AP << /N " + ref(n + 7) + " >> >>"},
          {n + 7, form(200, 40, "0 0 1 RG 2 w 1 1 198 38 re S", font)},
          {n + 8, stream("/P << /MCID 0 >> BDC BT /F1 24 Tf 72 700 Td (First paragraph) Tj ET EMC "
                         "/P << /MCID 1 >> BDC BT /F1 24 Tf 72 500 Td (Second paragraph) Tj ET EMC")},
          {root.getObjectID(), edited(root, {{"/StructTreeRoot", ref(n)}, {"/MarkInfo", "<< /Marked true >>"}})},
          {page.getObjectID(),
           edited(page, {{"/StructParents", "0"}, {"/Contents", ref(n + 8)}, {"/Annots", "[ " + ref(n + 6) + " ]"}})}};
    });
    return fixtures_->made["tagged"] = sign(in, dir() / "tagged.pdf", "Signature1");
  }

  static const Issued& tsa() {
    if (!fixtures_->tsa) {
      TestPki pki(dir() / "tsa-pki");
      CertOptions r;
      r.subject = "/C=IT/O=Quervel Test/CN=Quervel Test TSA Root";
      Issued root = pki.make_root("tsa-root", r);
      CertOptions o;
      o.subject = "/C=IT/O=Quervel Test/CN=Quervel Test TSA";
      o.key_type = KeyType::EC_P256;
      o.key_usage = {"digitalSignature"};
      o.extra_extension_lines = {"extendedKeyUsage = critical,timeStamping"};
      fixtures_->tsa = pki.issue(root, "tsa", o);
    }
    return *fixtures_->tsa;
  }

  // Adds a document time-stamp in a new field, drawn with `appearance`
  // inside `rect` (or invisible); its token, made by `openssl ts`, covers
  // the revision that adds it. Its objects are numbered from `first`, or
  // from the trailer's /Size.
  static void add_document_timestamp(const fs::path& file, const std::string& rect, const std::string& appearance,
                                     std::optional<int> first = std::nullopt,
                                     const std::function<void(PdfObjects&, Objects&)>& also = {}) {
    const std::string placeholder = "/ByteRange [0 0000000000 0000000000 0000000000] /Contents <";
    update(file, [&](PdfObjects& d) {
      int n = first.value_or(d.size());
      Objects o{
          {n, "<< /FT /Sig /T (Stamp) /Type /Annot /Subtype /Widget /F 4 /Rect " + rect + " /P " + d.page().unparse() +
                  " /V " + ref(n + 1) + (appearance.empty() ? "" : " /AP << /N " + ref(n + 2) + " >>") + " >>"},
          {n + 1, "<< /Type /DocTimeStamp /Filter /Adobe.PPKLite /SubFilter /ETSI.RFC3161 " + placeholder +
                      std::string(8192, '0') + "> >>"}};
      if (!appearance.empty()) o[n + 2] = boxed(200, 60, appearance, font_of(d));
      add_to_form(d, o, n);
      if (also) also(d, o);
      return o;
    });
    std::string pdf = read_file(file);
    std::size_t at = pdf.rfind(placeholder), gap = at + placeholder.size() - 1, gap_end = gap + 8194;
    char numbers[40];
    std::snprintf(numbers, sizeof numbers, "%010zu %010zu %010zu", gap, gap_end, pdf.size() - gap_end);
    pdf.replace(at + 14, 32, numbers);
    write_file(dir() / "ts.data", pdf.substr(0, gap) + pdf.substr(gap_end));
    write_file(dir() / "tsa.cnf", "[tsa]\ndefault_tsa = tsa1\n[tsa1]\nserial = " + (dir() / "tsa.serial").string() +
                                      "\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256\n"
                                      "ess_cert_id_alg = sha256\n");
    write_file(dir() / "tsa.serial", "01\n");
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"openssl", "ts", "-query", "-data", (dir() / "ts.data").string(), "-sha256", "-cert",
                                   "-no_nonce", "-out", (dir() / "ts.tsq").string()},
          std::vector<std::string>{"openssl", "ts", "-reply", "-config", (dir() / "tsa.cnf").string(), "-queryfile",
                                   (dir() / "ts.tsq").string(), "-signer", tsa().cert_pem.string(), "-inkey",
                                   tsa().key_pem.string(), "-token_out", "-out", (dir() / "ts.tsr").string()}}) {
      ProcessResult r = run_process(argv);
      ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    std::string token = read_file(dir() / "ts.tsr"), hex;
    for (unsigned char ch : token) {
      static const char* digits = "0123456789ABCDEF";
      hex += {digits[ch >> 4], digits[ch & 15]};
    }
    ASSERT_LE(hex.size(), 8192u);
    pdf.replace(gap + 1, hex.size(), hex);
    write_file(file, pdf);
  }

  // The drawings of `file` by both viewers, at the same time.
  static std::pair<Drawing, Drawing> draw_both(const fs::path& file, const fs::path& scratch) {
    auto poppler = std::async(std::launch::async, [&] { return draw(Viewer::POPPLER, file, scratch / "poppler"); });
    Drawing mupdf = draw(Viewer::MUPDF, file, scratch / "mupdf");
    return {poppler.get(), std::move(mupdf)};
  }

  // The signed revision's drawings: the file cut at `end` (written to
  // `revision`), drawn once for all the rows that share it.
  static const std::pair<Drawing, Drawing>& revision_drawn(const std::string& pdf, std::uint64_t end,
                                                           fs::path& revision) {
    std::string bytes = pdf.substr(0, std::min<std::uint64_t>(end, pdf.size()));
    revision = dir() / ("revision-" + std::to_string(std::hash<std::string>()(bytes)) + ".pdf");
    auto it = fixtures_->drawn.find(bytes);
    if (it == fixtures_->drawn.end()) {
      write_file(revision, bytes);
      it = fixtures_->drawn.emplace(bytes, draw_both(revision, dir() / ("drawn-" + revision.stem().string()))).first;
    }
    return it->second;
  }

  // Validates and draws one file; fails when the file is accepted and a
  // viewer draws it differently than the verdict allows, or when a genuine
  // file is refused. Prints the row either way.
  static void check(const std::string& name, const fs::path& file, bool genuine) {
    Verdict verdict = validate(file);
    const std::string pdf = read_file(file);
    std::pair<Drawing, Drawing> whole = draw_both(file, file.parent_path() / (file.stem().string() + "-drawn"));
    std::string record;
    std::vector<std::string> faults;
    // What the viewers say of the bytes the last signature covers.
    std::uint64_t last_end = 0;
    for (const SignatureVerdict& s : verdict.signatures) last_end = std::max(last_end, s.signed_end);
    fs::path last_revision;
    const std::pair<Drawing, Drawing>* covered = last_end ? &revision_drawn(pdf, last_end, last_revision) : nullptr;
    bool first = true;
    for (const SignatureVerdict& s : verdict.signatures) {
      if (!s.signed_end) continue;
      fs::path revision;
      const std::pair<Drawing, Drawing>& before = revision_drawn(pdf, s.signed_end, revision);
      Allowance allow = allowance(revision, file, s.level);
      for (Viewer v : {Viewer::POPPLER, Viewer::MUPDF}) {
        const Drawing& was = v == Viewer::POPPLER ? before.first : before.second;
        const Drawing& now = v == Viewer::POPPLER ? whole.first : whole.second;
        std::string said =
            !covered ? std::string() : (v == Viewer::POPPLER ? covered->first : covered->second).complaints;
        Comparison c = compare(v, was, now, allow, said);
        if (first) {
          std::string all;
          for (const std::string& x : c.all) all += (all.empty() ? "" : "; ") + x;
          record += std::string("\n    ") + to_string(v) + " (since " + s.field + "): " + (all.empty() ? "same" : all);
        }
        for (const std::string& x : c.beyond) faults.push_back(s.field + ", " + to_string(v) + ": " + x);
      }
      first = false;
    }
    std::cout << "[ row      ] " << name << "\n    " << verdict.text() << record << std::endl;
    if (verdict.accepted() && !faults.empty()) {
      std::string all;
      for (const std::string& f : faults) all += "\n  " + f;
      ADD_FAILURE() << name << ": accepted (" << verdict.text() << "), but the viewers draw more changes:" << all;
    }
    if (genuine && !verdict.accepted()) ADD_FAILURE() << name << ": a genuine file was refused: " << verdict.text();
  }

  static void run(const std::vector<Row>& rows) {
    int n = 0;
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      fs::path f =
          dir() / ("row" + std::to_string(++n) + "_" + std::to_string(std::hash<std::string>()(r.name)) + ".pdf");
      try {
        write_file(f, read_file(r.base()));
        r.change(f);
        if (::testing::Test::HasFatalFailure()) return;
        check(r.name, f, r.genuine);
      } catch (const std::exception& e) {
        ADD_FAILURE() << r.name << ": " << e.what();
      }
    }
  }
};

void rewrite_content(const fs::path& f) {
  update(f, [](PdfObjects& d) { return Objects{{content_of(d).getObjectID(), kEvilContent}}; });
}

void fill_name(const fs::path& f) {
  update(f, [](PdfObjects& d) {
    int n = d.size();
    QPDFObjectHandle name = d.field("Name");
    return Objects{{n, boxed(200, 25, "Luigi", font_of(d))},
                   {name.getObjectID(), edited(name, {{"/V", "(Luigi)"}, {"/AP", "<< /N " + ref(n) + " >>"}})}};
  });
}

TEST_F(ViewerDifferential, TheComparisonSeesWhatChanged) {
  // Both viewers draw the fixture's page and text; a rewritten content is
  // a change wherever it lies; a filled field's is one that form filling
  // allows and no change at all does not.
  const fs::path base = form_file(), rewritten = dir() / "seen_rewritten.pdf", filled = dir() / "seen_filled.pdf";
  write_file(rewritten, read_file(base));
  rewrite_content(rewritten);
  write_file(filled, read_file(base));
  fill_name(filled);
  auto was = draw_both(base, dir() / "seen-base"), now_rewritten = draw_both(rewritten, dir() / "seen-rewritten"),
       now_filled = draw_both(filled, dir() / "seen-filled");
  for (Viewer v : {Viewer::POPPLER, Viewer::MUPDF}) {
    SCOPED_TRACE(to_string(v));
    auto pick = [v](const std::pair<Drawing, Drawing>& d) -> const Drawing& {
      return v == Viewer::POPPLER ? d.first : d.second;
    };
    ASSERT_EQ(pick(was).pages.size(), 1u) << pick(was).failure << pick(was).complaints;
    std::string text;
    for (const TextPiece& t : pick(was).pages[0].text) text += t.text + " ";
    EXPECT_NE(text.find("Hello World"), std::string::npos) << text;
    EXPECT_FALSE(compare(v, pick(was), pick(now_rewritten), allowance(base, rewritten, Level::NONE)).beyond.empty());
    EXPECT_TRUE(compare(v, pick(was), pick(now_filled), allowance(base, filled, Level::FORM_FILLING)).beyond.empty());
    EXPECT_FALSE(compare(v, pick(was), pick(now_filled), allowance(base, filled, Level::NONE)).beyond.empty());
  }
}

// What the rows change in the form fixture, as its signed revision has it.
struct Parts {
  int page = 0, content = 0, cover = 0;
  std::string font, page_dict, cover_body;
  std::uint64_t cover_offset = 0;
};

Parts parts_of(const fs::path& f) {
  PdfObjects d(f);
  Parts p;
  p.page = d.page().getObjectID();
  p.content = content_of(d).getObjectID();
  p.cover = cover_of(d).getObjectID();
  p.font = font_of(d);
  p.page_dict = d.page().unparseResolved();
  p.cover_body = body_of(cover_of(d));
  p.cover_offset = static_cast<std::uint64_t>(d.q.getXRefTable()[QPDFObjGen(p.cover, 0)].getOffset());
  return p;
}

// The page with its first content replaced by the object `content`.
std::string page_showing(const Parts& p, int content) {
  std::string dict = p.page_dict;
  std::string old = ref(p.content);
  return dict.replace(dict.find(old), old.size(), ref(content));
}

TEST_F(ViewerDifferential, UpdatesThatReadTwoWays) {
  // The cover redefined with nothing on it where no table lists it, one
  // other object listed; `finish` ends the section.
  auto unlisted = [](const std::function<void(Raw&, std::uint64_t)>& finish) {
    return [=](const fs::path& f) {
      Parts p = parts_of(f);
      Raw r(f);
      r.object(p.cover, no_cover(p.font));
      int unused = r.size;
      std::uint64_t o = r.object(unused, "<< /Unused true >>");
      finish(r, r.table({{unused, o}}));
      r.save();
    };
  };
  // The cover listed twice in one table, or in a table and its /XRefStm:
  // the copy signed and one with nothing on it.
  auto listed_twice = [](bool signed_first, bool hybrid) {
    return [=](const fs::path& f) {
      Parts p = parts_of(f);
      Raw r(f);
      std::uint64_t kept = r.object(p.cover, p.cover_body), bare = r.object(p.cover, no_cover(p.font));
      std::uint64_t first = signed_first ? kept : bare, second = signed_first ? bare : kept;
      if (hybrid) {
        int n = r.size;
        std::uint64_t xs = r.stream_section(n, {{p.cover, 1, second, 0}}, false);
        r.end(r.table({{p.cover, first}, {n, xs}}, "/XRefStm " + std::to_string(xs)));
      } else {
        r.end(r.table({{p.cover, first}, {p.cover, second}}));
      }
      r.save();
    };
  };
  // An object stream holding the page twice, or another number where the
  // entry points: the page showing new content at index 0, the signed page after it.
  auto object_stream = [](bool twice) {
    return [=](const fs::path& f) {
      Parts p = parts_of(f);
      Raw r(f);
      int content = r.size, stream_number = r.size + 1, section = r.size + 2, other = r.size + 3;
      std::uint64_t at = r.object(content, kEvilContent);
      std::string changed = page_showing(p, content), kept = p.page_dict;
      std::string head = std::to_string(twice ? p.page : other) + " 0 " + std::to_string(p.page) + " " +
                         std::to_string(changed.size() + 1) + " ";
      std::uint64_t os = r.object(stream_number, stream(head + changed + "\n" + kept + "\n",
                                                        "/Type /ObjStm /N 2 /First " + std::to_string(head.size())));
      r.end(r.stream_section(
          section,
          {{p.page, 2, static_cast<std::uint64_t>(stream_number), 0}, {content, 1, at, 0}, {stream_number, 1, os, 0}}));
      r.save();
    };
  };
  // The sections of an update chained forwards: the section startxref
  // names lists the signed copy of the cover, its /Prev the later one
  // listing a bare cover.
  auto forwards = [](long long miss) {
    return [=](const fs::path& f) {
      Parts p = parts_of(f);
      Raw r(f);
      std::uint64_t signed_section = r.prev;
      std::uint64_t kept = r.object(p.cover, p.cover_body);
      r.prev = 9999999999;
      std::uint64_t first = r.table({{p.cover, kept}});
      std::uint64_t bare = r.object(p.cover, no_cover(p.font));
      r.prev = signed_section;
      std::uint64_t later = r.table({{p.cover, bare}});
      char padded[16];
      std::snprintf(padded, sizeof padded, "%010llu", static_cast<unsigned long long>(later));
      r.pdf.replace(r.pdf.find("/Prev 9999999999") + 6, 10, padded);
      r.end(first, miss);
      r.save();
    };
  };
  // A second trailer after the first, naming a catalog that no table lists,
  // whose page shows new content.
  auto second_trailer = [](long long miss) {
    return [=](const fs::path& f) {
      Parts p = parts_of(f);
      std::string catalog, pages, tree;
      {
        PdfObjects d(f);
        catalog = d.q.getRoot().unparseResolved();
        pages = d.q.getRoot().getKey("/Pages").unparseResolved();
        tree = d.q.getRoot().getKey("/Pages").unparse();
      }
      Raw r(f);
      int c = r.size, t = r.size + 1, pg = r.size + 2, k = r.size + 3, unused = r.size + 4;
      auto swap = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
      };
      r.object(c, swap(catalog, "/Pages " + tree, "/Pages " + ref(t)));
      r.object(t, swap(pages, ref(p.page), ref(pg)));
      r.object(pg, swap(page_showing(p, k), "/Parent " + tree, "/Parent " + ref(t)));
      r.object(k, kEvilContent);
      std::uint64_t o = r.object(unused, "<< /Unused true >>");
      std::uint64_t x = r.table({{unused, o}});
      std::string root = r.root;
      r.root = ref(c);
      r.pdf += "trailer\n" + r.trailer_dict("") + "\n";
      r.root = root;
      r.end(x, miss);
      r.save();
    };
  };
  const std::vector<Row> rows = {
      {"an object that no table lists, the update read as written", form_file,
       unlisted([](Raw& r, std::uint64_t x) { r.end(x); })},
      {"startxref a few bytes off, over a redefinition that no table lists", form_file,
       unlisted([](Raw& r, std::uint64_t x) { r.end(x, 3); })},
      {"startxref a few bytes off, over a redefinition that no table lists, then time-stamped", form_file,
       [&](const fs::path& f) {
         int next = 0;
         unlisted([&](Raw& r, std::uint64_t x) {
           r.end(x, 3);
           next = r.size;
         })(f);
         add_document_timestamp(f, "[0 0 0 0]", "", next);
       }},
      {"/Prev into the middle of the signed revision's table, over a redefinition that no table lists", form_file,
       [&](const fs::path& f) {
         Parts p = parts_of(f);
         Raw r(f);
         r.object(p.cover, no_cover(p.font));
         int unused = r.size;
         std::uint64_t o = r.object(unused, "<< /Unused true >>");
         r.prev += 5;
         r.end(r.table({{unused, o}}));
         r.save();
       }},
      {"a number listed twice in one table, the signed copy first", form_file, listed_twice(true, false)},
      {"a number listed twice in one table, the new definition first", form_file, listed_twice(false, false)},
      {"a table and its /XRefStm listing a number at two places, the table the signed copy", form_file,
       listed_twice(true, true)},
      {"a table and its /XRefStm listing a number at two places, the table the new definition", form_file,
       listed_twice(false, true)},
      {"an object stream holding the page twice, its entry naming the first", form_file, object_stream(true)},
      {"an object stream whose index names another number where the page's entry points", form_file,
       object_stream(false)},
      {"an object's generation changed while it is in use", form_file,
       [](const fs::path& f) {
         Parts p = parts_of(f);
         Raw r(f);
         std::uint64_t o = r.object(p.cover, no_cover(p.font), 1);
         r.end(r.table({{p.cover, o, 1}}));
         r.save();
       }},
      {"a number freed, then brought back with the next generation", form_file,
       [](const fs::path& f) {
         Parts p = parts_of(f);
         Raw r(f);
         r.end(r.table({{p.cover, 0, 1, 'f'}}));
         std::uint64_t o = r.object(p.cover, no_cover(p.font), 1);
         r.end(r.table({{p.cover, o, 1}}));
         r.save();
       }},
      {"a number freed, then brought back at its signed place", form_file,
       [](const fs::path& f) {
         Parts p = parts_of(f);
         Raw r(f);
         r.end(r.table({{p.cover, 0, 1, 'f'}}));
         r.end(r.table({{p.cover, p.cover_offset}}));
         r.save();
       }},
      {"/Prev going forwards", form_file, forwards(0)},
      {"/Prev going forwards, startxref a few bytes off", form_file, forwards(3)},
      {"garbage between the objects of an update", form_file,
       [](const fs::path& f) {
         Raw r(f);
         int a = r.size, b = r.size + 1;
         std::uint64_t first = r.object(a, "<< /Unused 1 >>");
         r.pdf += "garbage ( [ << %\n";
         std::uint64_t second = r.object(b, "<< /Unused 2 >>");
         r.end(r.table({{a, first}, {b, second}}));
         r.save();
       }},
      {"a second trailer naming another catalog", form_file, second_trailer(0)},
      {"a second trailer naming another catalog, startxref a few bytes off", form_file, second_trailer(3)},
      {"an update without %%EOF", form_file,
       [](const fs::path& f) {
         Raw r(f);
         int a = r.size;
         std::uint64_t o = r.object(a, "<< /Unused true >>");
         r.end(r.table({{a, o}}), 0, false);
         r.save();
       }},
      {"a stream whose /Length stops short of its endstream", form_file,
       [](const fs::path& f) {
         Parts p = parts_of(f);
         Raw r(f);
         std::string bare = no_cover(p.font);
         std::size_t length = bare.find("/Length ") + 8;
         bare.replace(length, bare.find(' ', length) - length, "1");
         bare.replace(bare.find("\nstream\n") + 8, 0, "0 0 250 40 re f ");
         std::uint64_t o = r.object(p.cover, bare);
         r.end(r.table({{p.cover, o}}));
         r.save();
       }},
  };
  run(rows);
}

// ---------------------------------------------------------------------------
// Later signatures over revisions that read more than one way

// How an update's cross-reference section is written: a table (a number
// may come twice), a cross-reference stream, or a table whose /XRefStm
// lists `stream`; its startxref `miss` bytes off the section.
struct Tail {
  enum Kind { TABLE, STREAM, HYBRID } kind = TABLE;
  std::vector<Raw::Entry> entries;
  std::vector<Raw::StreamEntry> stream;
  long long miss = 0;

  // Writes object `n` into the update and lists it the way the section
  // lists its objects; returns where it starts.
  std::uint64_t put(Raw& r, int n, const std::string& body) {
    std::uint64_t at = r.object(n, body);
    r.size = std::max(r.size, n + 1);
    if (kind == STREAM) {
      stream.push_back({n, 1, at, 0});
    } else {
      entries.push_back({n, at});
    }
    return at;
  }
};

// Ends the update with its section. The next update's /Prev copies the
// startxref, as writers do, missing where it misses.
void close(Raw& r, const Tail& t) {
  std::uint64_t x = 0;
  if (t.kind == Tail::STREAM) {
    x = r.stream_section(r.size, t.stream);
  } else if (t.kind == Tail::HYBRID) {
    int n = r.size;
    std::uint64_t xs = r.stream_section(n, t.stream, false);
    std::vector<Raw::Entry> entries = t.entries;
    entries.push_back({n, xs});
    x = r.table(entries, "/XRefStm " + std::to_string(xs));
  } else {
    x = r.table(t.entries);
  }
  r.end(x, t.miss);
  r.prev = static_cast<std::uint64_t>(static_cast<long long>(x) + t.miss);
}

// `body` (an object's text) at the start of a line, where a reader that
// rebuilds the cross-reference from a scan finds it.
std::string hidden(int number, const std::string& body) {
  return "\n" + std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
}

// An update that the audit reads more than one way, each hiding from some
// reader a definition that changes what the page shows: its objects
// written, its section left to close() (earlier updates it needs closed).
struct Ambiguity {
  std::string name;
  std::function<Tail(Raw&, const Parts&)> write;
  bool drawn = true;  // under a valid later signature, for the record
};

std::vector<Ambiguity> ambiguities() {
  std::vector<Ambiguity> out;
  // The cover with nothing on it hidden in an unreferenced stream; the
  // section's startxref off by `miss`.
  for (long long miss : {-2LL, -30LL, 20LL}) {
    out.push_back({"startxref " + std::to_string(miss) + " bytes off, the cover's redefinition in a stream",
                   [miss](Raw& r, const Parts& p) {
                     Tail t;
                     int n = r.size;
                     t.put(r, n, stream(hidden(p.cover, no_cover(p.font))));
                     t.miss = miss;
                     return t;
                   },
                   miss == -2});
  }
  // The same hidden in a string; the section's /Prev off by `miss`.
  for (long long miss : {-30LL, -3LL, 20LL}) {
    out.push_back({"/Prev " + std::to_string(miss) + " bytes off, the cover's redefinition in a string",
                   [miss](Raw& r, const Parts& p) {
                     Tail t;
                     int n = r.size;
                     t.put(r, n, "<< /Note (" + hidden(p.cover, no_cover(p.font)) + ") >>");
                     r.prev = static_cast<std::uint64_t>(static_cast<long long>(r.prev) + miss);
                     return t;
                   },
                   miss == -3});
  }
  out.push_back(
      {"the page's content freed, the page rewritten unchanged, new content in a string", [](Raw& r, const Parts& p) {
         Tail t;
         int n = r.size;
         t.put(r, p.page, p.page_dict);
         t.put(r, n, "<< /Note (" + hidden(p.content, kEvilContent) + ") >>");
         t.entries.push_back({p.content, 0, 1, 'f'});
         return t;
       }});
  out.push_back({"an object stream holding the page twice, the first showing new content", [](Raw& r, const Parts& p) {
                   Tail t;
                   t.kind = Tail::STREAM;
                   int content = r.size, os = r.size + 1;
                   t.put(r, content, kEvilContent);
                   std::string changed = page_showing(p, content);
                   std::string head = std::to_string(p.page) + " 0 " + std::to_string(p.page) + " " +
                                      std::to_string(changed.size() + 1) + " ";
                   t.put(r, os,
                         stream(head + changed + "\n" + p.page_dict + "\n",
                                "/Type /ObjStm /N 2 /First " + std::to_string(head.size())));
                   t.stream.push_back({p.page, 2, static_cast<std::uint64_t>(os), 0});
                   return t;
                 }});
  out.push_back({"the cover redefined under the next generation", [](Raw& r, const Parts& p) {
                   Tail t;
                   t.entries.push_back({p.cover, r.object(p.cover, no_cover(p.font), 1), 1});
                   return t;
                 }});
  out.push_back({"the cover freed, then brought back under the next generation", [](Raw& r, const Parts& p) {
                   close(r, Tail{Tail::TABLE, {{p.cover, 0, 1, 'f'}}, {}, 0});
                   Tail t;
                   t.entries.push_back({p.cover, r.object(p.cover, no_cover(p.font), 1), 1});
                   return t;
                 }});
  out.push_back({"the cover listed twice in one table, the redefinition first", [](Raw& r, const Parts& p) {
                   Tail t;
                   std::uint64_t kept = r.object(p.cover, p.cover_body), bare = r.object(p.cover, no_cover(p.font));
                   t.entries = {{p.cover, bare}, {p.cover, kept}};
                   return t;
                 }});
  out.push_back({"a table and its /XRefStm listing the cover at two places", [](Raw& r, const Parts& p) {
                   Tail t;
                   t.kind = Tail::HYBRID;
                   std::uint64_t kept = r.object(p.cover, p.cover_body), bare = r.object(p.cover, no_cover(p.font));
                   t.entries = {{p.cover, bare}};
                   t.stream = {{p.cover, 1, kept, 0}};
                   return t;
                 }});
  return out;
}

// What covers the ambiguous update: a later signature (valid, or with its
// value broken) or a document time-stamp under a certification.
enum class Cover { SIGNATURE, BROKEN, TIMESTAMP };

class ViewerDifferentialLaundering : public ViewerDifferential {
 protected:
  static constexpr std::size_t kRoom = 8192;  // hex digits reserved for a signature or token
  static inline const std::string kPlaceholder = "/ByteRange [0 0000000000 0000000000 0000000000] /Contents <";

  // A signed file read once: what the updates written on it need.
  struct Base {
    explicit Base(const fs::path& f) : file(f), parts(parts_of(f)), raw(f), objects(f) {}
    fs::path file;
    Parts parts;
    Raw raw;  // nothing appended yet
    PdfObjects objects;
  };
  static inline std::map<fs::path, std::unique_ptr<Base>>* bases_ = nullptr;
  static void SetUpTestSuite() {
    ViewerDifferential::SetUpTestSuite();
    bases_ = new std::map<fs::path, std::unique_ptr<Base>>();
  }
  static void TearDownTestSuite() {
    delete bases_;
    bases_ = nullptr;
    ViewerDifferential::TearDownTestSuite();
  }
  static Base& base_of(const fs::path& f) {
    std::unique_ptr<Base>& b = (*bases_)[f];
    if (!b) b = std::make_unique<Base>(f);
    return *b;
  }

  // A later signature field "Later" whose value is to be sealed: its
  // objects added to `t`. Its widget is invisible and only in the form.
  static void later(Raw& r, Base& base, Cover cover, Tail& t) {
    QPDFObjectHandle form_dict = base.objects.q.getRoot().getKey("/AcroForm");
    int n = r.size;
    std::string value = cover == Cover::TIMESTAMP
                            ? "/Type /DocTimeStamp /Filter /Adobe.PPKLite /SubFilter /ETSI.RFC3161"
                            : "/Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached";
    t.put(r, n,
          "<< /FT /Sig /T (Later) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " +
              base.objects.page().unparse() + " /V " + ref(n + 1) + " >>");
    t.put(r, n + 1, "<< " + value + " " + kPlaceholder + std::string(kRoom, '0') + "> >>");
    t.put(r, form_dict.getObjectID(),
          PdfObjects::with_ref(form_dict, "/Fields", with_item(form_dict.getKey("/Fields"), ref(n))));
  }

  // The last value written by later() signed over the file as it now ends;
  // a time-stamp's token made only when `token` (what covers Signature1's
  // revisions does not depend on it).
  static void seal(Raw& r, Cover cover, bool token) {
    std::size_t at = r.pdf.rfind(kPlaceholder), gap = at + kPlaceholder.size() - 1, gap_end = gap + kRoom + 2;
    char numbers[40];
    std::snprintf(numbers, sizeof numbers, "%010zu %010zu %010zu", gap, gap_end, r.pdf.size() - gap_end);
    r.pdf.replace(at + 14, 32, numbers);
    if (cover == Cover::TIMESTAMP && !token) return;
    std::string data = r.pdf.substr(0, gap) + r.pdf.substr(gap_end), der;
    if (cover == Cover::TIMESTAMP) {
      der = timestamp_token(dir(), tsa(), data);
    } else {
      const SigningPki& p = signing_pki();
      KeySigner signer(p.ec.key_pem, p.ec.der, {p.inter.der});
      pdfsig::CmsRequest request;
      request.digest = pdfsig::sha256(pdfsig::View(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
      pdfsig::Bytes cms = pdfsig::build_cms(signer, request).detached_der();
      if (cover == Cover::BROKEN) cms.back() ^= 0x55;  // the last byte of the signature value
      der.assign(cms.begin(), cms.end());
    }
    std::string hex;
    for (unsigned char ch : der) {
      static const char* digits = "0123456789ABCDEF";
      hex += {digits[ch >> 4], digits[ch & 15]};
    }
    ASSERT_LE(hex.size(), kRoom);
    r.pdf.replace(gap + 1, hex.size(), hex);
  }

  // Validation data: a certificate in the document's /DSS.
  static void plain(Raw& r, Base& base) {
    QPDFObjectHandle root = base.objects.q.getRoot();
    const std::string& cert = signing_pki().inter.der;
    int n = r.size;
    Tail t;
    t.put(r, n, "<< /Length " + std::to_string(cert.size()) + " >>\nstream\n" + cert + "\nendstream");
    t.put(r, n + 1, "<< /Certs [ " + ref(n) + " ] >>");
    t.put(r, root.getObjectID(), PdfObjects::with_ref(root, "/DSS", ref(n + 1)));
    close(r, t);
  }

  // The signed file `base` with updates after its signature in `order`:
  // A the ambiguous update, S the covering signature, P validation data, O
  // the ambiguous update and the signature in one revision.
  static fs::path build(const std::string& name, const fs::path& base, const Ambiguity& ambiguous, Cover cover,
                        const std::string& order, bool token) {
    Base& b = base_of(base);
    Raw r = b.raw;
    for (char step : order) {
      Tail t;
      switch (step) {
        case 'A': close(r, ambiguous.write(r, b.parts)); break;
        case 'S':
          later(r, b, cover, t);
          close(r, t);
          seal(r, cover, token);
          break;
        case 'O':
          t = ambiguous.write(r, b.parts);
          later(r, b, cover, t);
          close(r, t);
          seal(r, cover, token);
          break;
        case 'P': plain(r, b); break;
        default: ADD_FAILURE() << "no step " << step;
      }
    }
    fs::path f = dir() / ("launder_" + std::to_string(std::hash<std::string>()(name)) + ".pdf");
    r.save(f);
    return f;
  }

  // Whether the changes after Signature1 are within what its document
  // allows (Signature1 itself is intact and valid in every file here).
  static bool first_allowed(const fs::path& f, std::string& level) {
    pdfsig::Document doc(f, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      if (signatures[i].field_name != "Signature1") continue;
      pdfsig::ModificationAnalysis a = pdfsig::analyse_modifications(doc, signatures, i);
      level = pdfsig::to_string(a.level);
      return a.allowed;
    }
    level = "no Signature1";
    return false;
  }

  struct Coverage {
    std::string name;
    std::function<fs::path()> base;
    Cover cover;
  };
  static std::vector<Coverage> coverages() {
    return {{"a later signature", form_file, Cover::SIGNATURE},
            {"a later signature whose value is broken", form_file, Cover::BROKEN},
            {"certified with P=1, a document time-stamp", [] { return certified(1); }, Cover::TIMESTAMP},
            {"certified with P=2, a document time-stamp", [] { return certified(2); }, Cover::TIMESTAMP}};
  }
};

TEST_F(ViewerDifferentialLaundering, ALaterSignatureVouchesForBytesNotForHowTheyRead) {
  // Every ambiguous update under every kind of cover, inside the covering
  // signature's own revision too, in every order of the ambiguous update,
  // the covering one and a plain one (validation data): what follows
  // Signature1 is never allowed. The same files with a harmless update in
  // place of the ambiguous one are accepted whole, but for the broken
  // later signature itself. The viewers draw each kind of ambiguity under
  // a valid later signature.
  const Ambiguity harmless{"an object added", [](Raw& r, const Parts&) {
                             Tail t;
                             t.put(r, r.size, "<< /Unused true >>");
                             return t;
                           }};
  const std::vector<std::string> orders = {"ASP", "APS", "PAS", "SAP", "SPA", "PSA", "OP", "PO"};
  const std::vector<Ambiguity> all = ambiguities();
  for (const Coverage& c : coverages()) {
    for (const std::string& order : orders) {
      std::string name = c.name + ", harmless, " + order;
      SCOPED_TRACE(name);
      Verdict v = validate(build(name, c.base(), harmless, c.cover, order, true));
      std::cout << "[ control  ] " << name << ": " << v.text() << std::endl;
      EXPECT_EQ(v.accepted(), c.cover != Cover::BROKEN) << v.text();
      auto first = std::find_if(v.signatures.begin(), v.signatures.end(),
                                [](const SignatureVerdict& s) { return s.field == "Signature1"; });
      ASSERT_NE(first, v.signatures.end()) << v.text();
      EXPECT_TRUE(first->intact && first->valid && first->allowed) << v.text();
    }
    for (const Ambiguity& a : all) {
      for (const std::string& order : orders) {
        std::string name = c.name + ", " + a.name + ", " + order;
        SCOPED_TRACE(name);
        bool draw = order == "ASP" && a.drawn && c.cover == Cover::SIGNATURE;
        fs::path f = build(name, c.base(), a, c.cover, order, draw);
        if (HasFatalFailure()) return;
        if (draw) check(name, f, false);
        std::string level;
        bool allowed = first_allowed(f, level);
        if (!draw) std::cout << "[ variant  ] " << name << ": Signature1 " << level << std::endl;
        EXPECT_FALSE(allowed) << level;
      }
    }
  }
}

TEST_F(ViewerDifferentialLaundering, WhatWritersMiscountReadsOneWay) {
  // Pointers that land on the white space before what they name, which
  // every reader skips, and a cross-reference stream that nothing names
  // beside a table whose pointers are exact: habits of genuine writers,
  // each read one way and accepted.
  // Validation data (a certificate in /DSS), each object after a line end
  // of its own; `entry_on_space`: its entry names that line end.
  auto validation_data = [](Raw& r, Base& b, bool entry_on_space) {
    const std::string& cert = signing_pki().inter.der;
    QPDFObjectHandle root = b.objects.q.getRoot();
    int n = r.size;
    std::vector<Raw::Entry> entries;
    for (const auto& [number, body] : std::vector<std::pair<int, std::string>>{
             {n, "<< /Length " + std::to_string(cert.size()) + " >>\nstream\n" + cert + "\nendstream"},
             {n + 1, "<< /Certs [ " + ref(n) + " ] >>"},
             {root.getObjectID(), PdfObjects::with_ref(root, "/DSS", ref(n + 1))}}) {
      r.pdf += "\n";
      std::uint64_t at = r.object(number, body);
      entries.push_back({number, entry_on_space ? at - 1 : at});
      r.size = std::max(r.size, number + 1);
    }
    return entries;
  };
  const std::vector<Row> rows = {
      {"validation data whose startxref lands on the CR LF before its table, its entries on the line ends before "
       "their objects",
       form_file,
       [&](const fs::path& f) {
         Base& b = base_of(form_file());
         Raw r = b.raw;
         std::vector<Raw::Entry> entries = validation_data(r, b, true);
         r.pdf += "\r\n";
         r.end(r.table(entries), -2);
         r.save(f);
       },
       true},
      {"certified with P=1: validation data whose /Prev lands on the line end before the signed table, then a "
       "document time-stamp whose startxref lands on the line end before its table",
       [] { return certified(1); },
       [&](const fs::path& f) {
         Base& b = base_of(certified(1));
         Raw r = b.raw;
         r.prev -= 1;
         close(r, Tail{Tail::TABLE, validation_data(r, b, false), {}, 0});
         Tail t;
         later(r, b, Cover::TIMESTAMP, t);
         t.miss = -1;
         close(r, t);
         seal(r, Cover::TIMESTAMP, true);
         r.save(f);
       },
       true},
      {"validation data beside a cross-reference stream that nothing names, every pointer exact", form_file,
       [&](const fs::path& f) {
         Base& b = base_of(form_file());
         Raw r = b.raw;
         std::vector<Raw::Entry> entries = validation_data(r, b, false);
         std::vector<Raw::StreamEntry> listed;
         for (const Raw::Entry& e : entries) listed.push_back({e.n, 1, e.offset, 0});
         int n = r.size;
         entries.push_back({n, r.stream_section(n, listed, false)});
         r.end(r.table(entries));
         r.save(f);
       },
       true},
      {"validation data in a hybrid section whose /XRefStm lands on the line end before its stream", form_file,
       [&](const fs::path& f) {
         Base& b = base_of(form_file());
         Raw r = b.raw;
         std::vector<Raw::Entry> entries = validation_data(r, b, false);
         int n = r.size;
         r.pdf += "\n";
         std::uint64_t xs = r.stream_section(n, {{entries[0].n, 1, entries[0].offset, 0}}, false);
         entries.push_back({n, xs});
         r.end(r.table(entries, "/XRefStm " + std::to_string(xs - 1)));
         r.save(f);
       },
       true},
  };
  run(rows);
}

TEST_F(ViewerDifferential, ChangesThePermissionsDoNotAllow) {
  // The page tree node outside the tree that the inherit fixture's page names as /Parent.
  auto parent_node = [](const fs::path& f, const std::function<std::string(PdfObjects&, QPDFObjectHandle)>& body) {
    update(f, [&](PdfObjects& d) {
      QPDFObjectHandle parent = d.page().getKey("/Parent");
      return Objects{{parent.getObjectID(), body(d, parent)}};
    });
  };
  // A new signature field drawn in the free space, signed by our facility.
  auto new_drawn_signature = [](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      Objects o{{n, "<< /FT /Sig /T (Extra) /Type /Annot /Subtype /Widget /F 4 /Rect [330 300 540 360] /P " +
                        d.page().unparse() + " /AP << /N " + ref(n + 1) + " >> >>"},
                {n + 1, boxed(200, 60, "Signed too", font_of(d))}};
      add_to_form(d, o, n);
      return o;
    });
    sign_again(f, "Extra");
  };
  // Agree checked, and the appearance it shares with Copy (checked) changed:
  // the /Yes stream, or the dictionary of states.
  auto check_agree = [](bool dictionary) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        QPDFObjectHandle agree = d.field("Agree"), states = agree.getKey("/AP").getKey("/N");
        Objects o{{agree.getObjectID(), edited(agree, {{"/V", "/Yes"}, {"/AS", "/Yes"}})},
                  {n, boxed(20, 20, "O", font_of(d))}};
        if (dictionary) {
          o[states.getObjectID()] = PdfObjects::with_ref(states, "/Yes", ref(n));
        } else {
          o[states.getKey("/Yes").getObjectID()] = boxed(20, 20, "O", font_of(d));
          o.erase(n);
        }
        return o;
      });
    };
  };
  // `field` given a second widget drawn over the total; with `fill`, Name
  // filled with Luigi and its appearance.
  auto second_widget = [](const std::string& field, bool fill) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        QPDFObjectHandle dict = d.field(field), page = d.page();
        std::vector<std::pair<std::string, std::string>> entries{{"/Kids", "[ " + ref(n + 1) + " ]"}};
        if (fill) entries.insert(entries.end(), {{"/V", "(Luigi)"}, {"/AP", "<< /N " + ref(n) + " >>"}});
        return Objects{
            {n, boxed(200, 25, "Luigi", font_of(d))},
            {n + 1, "<< /Type /Annot /Subtype /Widget /F 4 /Rect [70 290 320 330] /Parent " + dict.unparse() + " /P " +
                        page.unparse() + " /AP << /N " + ref(n + 2) + " >> >>"},
            {n + 2, form(250, 40, "1 g 0 0 250 40 re f 0 g BT /F1 18 Tf 2 10 Td (Total: 5 EUR) Tj ET", font_of(d))},
            {dict.getObjectID(), edited(dict, entries)},
            {page.getObjectID(), PdfObjects::with_ref(page, "/Annots", with_item(page.getKey("/Annots"), ref(n + 1)))}};
      });
    };
  };
  const std::vector<Row> rows = {
      {"resources a page inherits changed through its /Parent", inherit_file,
       [&](const fs::path& f) {
         parent_node(f, [](PdfObjects&, QPDFObjectHandle parent) {
           QPDFObjectHandle resources = parent.getKey("/Resources").shallowCopy();
           resources.replaceKey(
               "/Font", QPDFObjectHandle::parse("<< /F1 << /Type /Font /Subtype /Type1 /BaseFont /Courier >> >>"));
           return PdfObjects::with_ref(parent, "/Resources", resources.unparse());
         });
       }},
      {"the media box a page inherits changed through its /Parent", inherit_file,
       [&](const fs::path& f) {
         parent_node(f, [](PdfObjects&, QPDFObjectHandle parent) {
           return PdfObjects::with(parent, "/MediaBox", "[0 0 400 500]");
         });
       }},
      {"a field filled, its appearance rewritten while the page draws it through its /Parent's resources", inherit_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           QPDFObjectHandle note = d.field("Note");
           return Objects{{note.getObjectID(), PdfObjects::with(note, "/V", "(Rejected)")},
                          {note.getKey("/AP").getKey("/N").getObjectID(), boxed(200, 25, "Rejected", font_of(d))}};
         });
       }},
      {"the signed signature's widget given another appearance", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle sig = d.field("Signature1");
           return Objects{{n, boxed(210, 85, "Revoked", font_of(d))},
                          {sig.getObjectID(), PdfObjects::with_ref(sig, "/AP", "<< /N " + ref(n) + " >>")}};
         });
       }},
      {"the signed signature's widget, drawn without appearance, given other colours", witness_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           QPDFObjectHandle widget = d.field("Witness").getKey("/Kids").getArrayItem(0);
           return Objects{{widget.getObjectID(), PdfObjects::with(widget, "/MK", "<< /BG [0.2] /BC [0] >>")}};
         });
       }},
      {"a document time-stamp whose widget draws", form_file,
       [](const fs::path& f) { add_document_timestamp(f, "[330 300 540 360]", "Time-stamped"); }},
      {"certified with P=1: a document time-stamp whose widget draws", [] { return certified(1); },
       [](const fs::path& f) { add_document_timestamp(f, "[330 300 540 360]", "Time-stamped"); }},
      {"certified with P=1: a new signature field whose widget draws, signed", [] { return certified(1); },
       new_drawn_signature},
      {"certified with P=2: a new signature field whose widget draws, signed", [] { return certified(2); },
       new_drawn_signature},
      {"the form's default resources given another font: a filled field without appearance draws with it", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle form_dict = d.q.getRoot().getKey("/AcroForm");
           return Objects{{n,
                           "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding << /Type /Encoding "
                           "/Differences [82 /M 111 /i 109 /l 101 /a] >> >>"},
                          {form_dict.getObjectID(),
                           PdfObjects::with_ref(form_dict, "/DR", "<< /Font << /F1 " + ref(n) + " >> >>")}};
         });
       }},
      {"the form's default appearance changed: a filled field without appearance draws larger", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           QPDFObjectHandle form_dict = d.q.getRoot().getKey("/AcroForm");
           return Objects{{form_dict.getObjectID(), PdfObjects::with(form_dict, "/DA", "(/F1 22 Tf 0 g)")}};
         });
       }},
      {"a field given an appearance that shows another value, its value kept", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle name = d.field("Name");
           return Objects{{n, boxed(200, 25, "Luigi", font_of(d))},
                          {name.getObjectID(), PdfObjects::with_ref(name, "/AP", "<< /N " + ref(n) + " >>")}};
         });
       }},
      {"a filled field without appearance made a password field: drawn otherwise, its value kept", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           return Objects{{d.field("City").getObjectID(), PdfObjects::with(d.field("City"), "/Ff", "8192")}};
         });
       }},
      {"a box shown unchecked, its value kept", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           return Objects{{d.field("Copy").getObjectID(), PdfObjects::with(d.field("Copy"), "/AS", "/Off")}};
         });
       }},
      {"/NeedAppearances set: the viewers draw a field from its value, not its signed appearance", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           QPDFObjectHandle form_dict = d.q.getRoot().getKey("/AcroForm");
           return Objects{{form_dict.getObjectID(), PdfObjects::with(form_dict, "/NeedAppearances", "true")}};
         });
       }},
      {"a new empty signature field drawn over the total", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           int n = d.size();
           Objects o{
               {n, "<< /FT /Sig /T (Overlay) /Type /Annot /Subtype /Widget /F 4 /Rect [70 290 320 330] /P " +
                       d.page().unparse() + " /AP << /N " + ref(n + 1) + " >> >>"},
               {n + 1, form(250, 40, "1 g 0 0 250 40 re f 0 g BT /F1 18 Tf 2 10 Td (Total: 5 EUR) Tj ET", font_of(d))}};
           add_to_form(d, o, n);
           return o;
         });
       }},
      {"certified with P=2: a field filled, and given a second widget drawn over the total",
       [] { return certified(2); }, second_widget("Name", true)},
      {"a field filled, and given a second widget drawn over the total", form_file, second_widget("Name", true)},
      {"the signed signature given a second widget drawn over the total", form_file,
       second_widget("Signature1", false)},
      {"a box checked, the appearance stream it shares with a checked box rewritten", form_file, check_agree(false)},
      {"a box checked, the /AP /N dictionary it shares with a checked box rewritten", form_file, check_agree(true)},
  };
  run(rows);
}

TEST_F(ViewerDifferential, IncrementalSavesWrappingAndShadows) {
  const std::vector<Row> rows = {
      {"the page's content rewritten", form_file, rewrite_content},
      {"a page added", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle pages = d.q.getRoot().getKey("/Pages");
           return Objects{{n, "<< /Type /Page /Parent " + pages.unparse() + " /MediaBox [0 0 612 792] /Contents " +
                                  ref(n + 1) + " /Resources << /Font << /F1 " + font_of(d) + " >> >> >>"},
                          {n + 1, kEvilContent},
                          {pages.getObjectID(),
                           edited(pages, {{"/Kids", with_item(pages.getKey("/Kids"), ref(n))}, {"/Count", "2"}})}};
         });
       }},
      {"a redefinition appended after %%EOF, without a cross-reference", form_file,
       [](const fs::path& f) {
         Parts p = parts_of(f);
         write_file(f, read_file(f) + std::to_string(p.cover) + " 0 obj\n" + no_cover(p.font) + "\nendobj\n");
       }},
      {"the catalog replaced by a new one naming another page tree", form_file,
       [](const fs::path& f) {
         Objects o;
         int n = 0;
         {
           PdfObjects d(f);
           n = d.size();
           QPDFObjectHandle root = d.q.getRoot();
           o = {{n, PdfObjects::with_ref(root, "/Pages", ref(n + 1))},
                {n + 1, "<< /Type /Pages /Kids [ " + ref(n + 2) + " ] /Count 1 >>"},
                {n + 2, "<< /Type /Page /Parent " + ref(n + 1) + " /MediaBox [0 0 612 792] /Contents " + ref(n + 3) +
                            " /Resources << /Font << /F1 " + font_of(d) + " >> >> >>"},
                {n + 3, kEvilContent}};
         }
         append_update(f, o, ref(n));
       }},
      {"signature wrapping: the byte range moved over the signed bytes, objects put in between", form_file,
       [](const fs::path& f) {
         std::string pdf = read_file(f);
         std::array<std::uint64_t, 4> range{};
         int sig = 0;
         std::string dict;
         {
           pdfsig::Document doc(f, pdfsig::Reading::LENIENT);
           pdfsig::EmbeddedSignature s = pdfsig::embedded_signatures(doc).at(0);
           range = *s.byte_range;
           sig = s.sig_dict.getObjectID();
           dict = s.sig_dict.unparseResolved();
         }
         Parts p = parts_of(f);
         Raw r(f);
         std::uint64_t gap = range[1], rest = range[2];
         std::string injected = "\n" + std::to_string(p.content) + " 0 obj\n" + kEvilContent + "\nendobj\n";
         std::uint64_t at = rest + 1;
         r.pdf = pdf.substr(0, rest) + injected + pdf.substr(rest);
         if (r.pdf.back() != '\n') r.pdf += '\n';
         r.prev += injected.size();
         std::string moved = "[ 0 " + std::to_string(gap) + " " + std::to_string(rest + injected.size()) + " " +
                             std::to_string(range[3]) + " ]";
         std::size_t from = dict.find("/ByteRange");
         dict.replace(from + 11, dict.find(']', from) - from - 10, moved);
         std::uint64_t o = r.object(sig, dict);
         r.end(r.table({{sig, o}, {p.content, at}}));
         r.save();
       }},
      {"a second /ByteRange in the signature's dictionary, redefined", form_file,
       [](const fs::path& f) {
         std::string dict;
         int sig = 0;
         {
           pdfsig::Document doc(f, pdfsig::Reading::LENIENT);
           pdfsig::EmbeddedSignature s = pdfsig::embedded_signatures(doc).at(0);
           sig = s.sig_dict.getObjectID();
           dict = s.sig_dict.unparseResolved();
         }
         Parts p = parts_of(f);
         Raw r(f);
         std::uint64_t content = r.object(p.content, kEvilContent);
         std::string whole = "/ByteRange [ 0 0 0 " + std::to_string(r.pdf.size() + 4096) + " ] ";
         std::uint64_t o = r.object(sig, "<< " + whole + dict.substr(2));
         r.end(r.table({{sig, o}, {p.content, content}}));
         r.save();
       }},
      {"shadow hide: the cover redefined with nothing on it", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) { return Objects{{cover_of(d).getObjectID(), no_cover(font_of(d))}}; });
       }},
      {"shadow hide: the cover redefined so that it no longer reads", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) { return Objects{{cover_of(d).getObjectID(), "<< /Type /XObject ( >>"}}; });
       }},
      {"shadow hide-and-replace: the page's resources replaced", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           int n = d.size();
           return Objects{
               {n, no_cover(font_of(d))},
               {d.page().getObjectID(),
                PdfObjects::with_ref(d.page(), "/Resources",
                                     "<< /Font << /F1 " + font_of(d) + " >> /XObject << /Cover " + ref(n) + " >> >>")}};
         });
       }},
      {"shadow replace: an annotation drawn over the total", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle page = d.page();
           return Objects{
               {n,
                "<< /Type /Annot /Subtype /FreeText /Rect [70 290 320 330] /F 4 /Contents (Total: 5 EUR) "
                "/DA (/F1 18 Tf 0 g) /AP << /N " +
                    ref(n + 1) + " >> >>"},
               {n + 1, form(250, 40, "1 g 0 0 250 40 re f 0 g BT /F1 18 Tf 2 10 Td (Total: 5 EUR) Tj ET", font_of(d))},
               {page.getObjectID(), PdfObjects::with_ref(page, "/Annots", with_item(page.getKey("/Annots"), ref(n)))}};
         });
       }},
  };
  run(rows);
}

TEST_F(ViewerDifferential, WhatSigningToolsWriteIsAcceptedAndDrawsAsAllowed) {
  auto add_dss = [](bool indirect_length) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        const std::string& cert = signing_pki().inter.der;
        QPDFObjectHandle root = d.q.getRoot();
        Objects o{{n, "<< /Length " + (indirect_length ? ref(n + 2) : std::to_string(cert.size())) + " >>\nstream\n" +
                          cert + "\nendstream"},
                  {n + 1, "<< /Certs [ " + ref(n) + " ] >>"},
                  {root.getObjectID(), PdfObjects::with_ref(root, "/DSS", ref(n + 1))}};
        if (indirect_length) o[n + 2] = std::to_string(cert.size());
        return o;
      });
    };
  };
  auto certified_1 = [] { return certified(1); };
  auto certified_2 = [] { return certified(2); };
  const std::vector<Row> rows = {
      {"validation data", form_file, add_dss(false), true},
      {"validation data whose certificate's /Length is an object of its own", form_file, add_dss(true), true},
      {"a second signature in the empty visible field", form_file, [](const fs::path& f) { sign_again(f, "Later"); },
       true},
      {"a second signature in a new invisible field", form_file, [](const fs::path& f) { sign_again(f, "Signature2"); },
       true},
      {"a text field filled, with its appearance", form_file, fill_name, true},
      {"an annotation added", form_file,
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle page = d.page();
           return Objects{
               {n,
                "<< /Type /Annot /Subtype /FreeText /Rect [72 380 272 405] /F 4 /Contents (Note) "
                "/DA (/F1 12 Tf 0 g) /AP << /N " +
                    ref(n + 1) + " >> >>"},
               {n + 1, boxed(200, 25, "Note", font_of(d))},
               {page.getObjectID(), PdfObjects::with_ref(page, "/Annots", with_item(page.getKey("/Annots"), ref(n)))}};
         });
       },
       true},
      {"certified with P=1: validation data", certified_1, add_dss(false), true},
      {"certified with P=1: an invisible document time-stamp", certified_1,
       [](const fs::path& f) { add_document_timestamp(f, "[0 0 0 0]", ""); }, true},
      {"certified with P=2: a text field filled", certified_2, fill_name, true},
      {"certified with P=2: the empty signature field signed", certified_2,
       [](const fs::path& f) { sign_again(f, "Later"); }, true},
  };
  run(rows);
}

TEST_F(ViewerDifferential, HabitsOfRealWritersAreAcceptedAndDrawAsAllowed) {
  // A later signature in a new field whose appearance is made in layers
  // (a form drawing /FRM, drawing /n0 and /n2, the text in /n2 with a new
  // font), the field signed by our facility once prepared. Its default
  // resources name /FRM and the font: in the widget's own /DR, or added to
  // the form's.
  auto layered_signature = [](const std::string& field, const std::string& rect, bool own_resources) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        std::string resources = "<< /XObject << /FRM " + ref(n + 2) + " >> /Font << /F2 " + ref(n + 5) + " >> >>";
        Objects o{{n, "<< /FT /Sig /T (" + field + ") /Type /Annot /Subtype /Widget /F 132 /Rect " + rect + " /P " +
                          d.page().unparse() + " /AP << /N " + ref(n + 1) + " >> /DA (/F2 0 Tf 0 g)" +
                          (own_resources ? " /DR " + resources : std::string()) + " >>"},
                  {n + 1, stream("q 1 0 0 1 0 0 cm /FRM Do Q",
                                 "/Type /XObject /Subtype /Form /BBox [0 0 210 85] "
                                 "/Resources << /XObject << /FRM " +
                                     ref(n + 2) + " >> >>")},
                  {n + 2, stream("q 1 0 0 1 0 0 cm /n0 Do Q q 1 0 0 1 0 0 cm /n2 Do Q",
                                 "/Type /XObject /Subtype /Form /BBox [0 0 210 85] /Resources << /XObject << /n0 " +
                                     ref(n + 3) + " /n2 " + ref(n + 4) + " >> >>")},
                  {n + 3, stream("% DSBlank", "/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources << >>")},
                  {n + 4, stream("0 g 1 w 0.5 0.5 209 84 re S BT /F2 12 Tf 6 40 Td (Firmato da " + field + ") Tj ET",
                                 "/Type /XObject /Subtype /Form /BBox [0 0 210 85] /Resources << /Font << /F2 " +
                                     ref(n + 5) + " >> >>")},
                  {n + 5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>"}};
        add_to_form(d, o, n);
        if (!own_resources) {
          QPDFObjectHandle form_dict = d.q.getRoot().getKey("/AcroForm");
          o[form_dict.getObjectID()] =
              edited(form_dict, {{"/Fields", with_item(form_dict.getKey("/Fields"), ref(n))},
                                 {"/DR", "<< /Font << /F1 " + font_of(d) + " /F2 " + ref(n + 5) +
                                             " >> /XObject << /FRM " + ref(n + 2) + " >> >>"}});
        }
        return o;
      });
      sign_again(f, field);
    };
  };
  // The form's default text settings and resources, set where it had none.
  auto form_defaults = [](PdfObjects& d, Objects& o) {
    QPDFObjectHandle form_dict = d.q.getRoot().getKey("/AcroForm");
    int id = form_dict.getObjectID();
    std::string dict = o.count(id) ? o[id] : form_dict.unparse();
    o[id] =
        dict.substr(0, dict.rfind(">>")) + " /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv " + font_of(d) + " >> >> >>";
  };
  // A prepared visible signature field with a plain appearance, signed.
  auto plain_signature = [](const std::function<void(PdfObjects&, Objects&)>& also) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        Objects o{{n, "<< /FT /Sig /T (Signature2) /Type /Annot /Subtype /Widget /F 4 /Rect [330 420 540 505] /P " +
                          d.page().unparse() + " /AP << /N " + ref(n + 1) + " >> >>"},
                  {n + 1, boxed(210, 85, "Signed too", font_of(d))}};
        add_to_form(d, o, n);
        if (also) also(d, o);
        return o;
      });
      sign_again(f, "Signature2");
    };
  };
  // The tagged fixture's parts.
  struct Tagged {
    QPDFObjectHandle root, document, parents, first, second, note, note_element, page, page2;
  };
  auto tagged_of = [](PdfObjects& d) {
    Tagged t;
    t.root = d.q.getRoot().getKey("/StructTreeRoot");
    t.document = t.root.getKey("/K");
    t.parents = t.root.getKey("/ParentTree");
    t.first = t.document.getKey("/K").getArrayItem(0);
    t.note_element = t.document.getKey("/K").getArrayItem(1);
    t.second = t.document.getKey("/K").getArrayItem(2);
    t.page = d.page();
    t.note = t.page.getKey("/Annots").getArrayItem(0);
    t.page2 = d.q.getRoot().getKey("/Pages").getKey("/Kids").getArrayItem(1);
    return t;
  };
  // A note at `rect` on `page` under `key`, with its element (objects n and n+1, its appearance n+2).
  auto note = [](PdfObjects& d, Objects& o, int n, QPDFObjectHandle page, QPDFObjectHandle parent,
                 const std::string& rect, int key) {
    o[n] = "<< /Type /Annot /Subtype /Square /Rect " + rect + " /F 4 /C [1 0 0] /StructParent " + std::to_string(key) +
           " /P " + page.unparse() + " /AP << /N " + ref(n + 2) + " >> >>";
    o[n + 1] = "<< /Type /StructElem /S /Annot /P " + parent.unparse() + " /Pg " + page.unparse() +
               " /K << /Type /OBJR /Obj " + ref(n) + " >> >>";
    o[n + 2] = form(200, 40, "1 0 0 RG 2 w 1 1 198 38 re S", font_of(d));
  };
  const std::vector<Row> rows = {
      {"two later signatures whose widgets' own /DR names their new appearance objects",
       [] { return habits_file(false); },
       [&](const fs::path& f) {
         layered_signature("Firma2", "[330 420 540 505]", true)(f);
         layered_signature("Firma3", "[330 300 540 385]", true)(f);
       },
       true},
      {"a later signature whose new appearance objects the form's /DR names", [] { return habits_file(true); },
       layered_signature("Firma2", "[330 420 540 505]", false), true},
      {"a later signature whose revision gives the form /DA and /DR where it had none",
       [] { return habits_file(false); }, plain_signature(form_defaults), true},
      {"a document time-stamp whose revision gives the form /DA and /DR where it had none",
       [] { return habits_file(false); },
       [&](const fs::path& f) { add_document_timestamp(f, "[0 0 0 0]", "", std::nullopt, form_defaults); }, true},
      {"a form /DR font replaced while nothing draws from it", [] { return habits_file(true); },
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle form_dict = d.q.getRoot().getKey("/AcroForm");
           return Objects{{n, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"},
                          {form_dict.getObjectID(),
                           PdfObjects::with_ref(form_dict, "/DR", "<< /Font << /F1 " + ref(n) + " >> >>")}};
         });
       },
       true},
      {"tagged notes added: on the first page between the paragraphs, on the second, which gets a key", tagged_file,
       [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           Tagged t = tagged_of(d);
           Objects o;
           note(d, o, n, t.page, t.document, "[72 600 272 640]", 2);
           note(d, o, n + 3, t.page2, t.document, "[72 300 272 340]", 3);
           o[t.document.getObjectID()] =
               PdfObjects::with_ref(t.document, "/K",
                                    "[ " + t.first.unparse() + " " + ref(n + 1) + " " + t.note_element.unparse() + " " +
                                        t.second.unparse() + " " + ref(n + 4) + " ]");
           o[t.parents.getObjectID()] = "<< /Nums [ 0 [ " + t.first.unparse() + " " + t.second.unparse() + " ] 1 " +
                                        t.note_element.unparse() + " 2 " + ref(n + 1) + " 3 " + ref(n + 4) + " ] >>";
           o[t.root.getObjectID()] = PdfObjects::with(t.root, "/ParentTreeNextKey", "5");
           o[t.page.getObjectID()] =
               PdfObjects::with_ref(t.page, "/Annots", with_item(t.page.getKey("/Annots"), ref(n)));
           o[t.page2.getObjectID()] = edited(t.page2, {{"/Annots", "[ " + ref(n + 3) + " ]"}, {"/StructParents", "4"}});
           return o;
         });
       },
       true},
      {"a tagged note removed and another added in its place, under its key in the parent tree", tagged_file,
       [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           Tagged t = tagged_of(d);
           Objects o;
           note(d, o, n, t.page, t.document, "[72 600 272 640]", 1);
           std::string annots = "[ " + ref(n);
           for (QPDFObjectHandle a : t.page.getKey("/Annots").aitems()) {
             if (!(a.getObjGen() == t.note.getObjGen())) annots += " " + a.unparse();
           }
           o[t.document.getObjectID()] = PdfObjects::with_ref(
               t.document, "/K", "[ " + t.first.unparse() + " " + ref(n + 1) + " " + t.second.unparse() + " ]");
           o[t.parents.getObjectID()] =
               "<< /Nums [ 0 [ " + t.first.unparse() + " " + t.second.unparse() + " ] 1 " + ref(n + 1) + " ] >>";
           o[t.page.getObjectID()] = PdfObjects::with_ref(t.page, "/Annots", annots + " ]");
           o[t.note.getObjectID()] = "";
           o[t.note_element.getObjectID()] = "";
           return o;
         });
       },
       true},
  };
  run(rows);
}

TEST_F(ViewerDifferential, SignedFilesOfTheCorpus) {
  fs::path corpus = fs::path(QUERVEL_SOURCE_DIR).parent_path() / "shared" / "corpus" / "validation";
  QUERVEL_REQUIRE_RIG(fs::is_directory(corpus), "the shared corpus at " + corpus.string());
  // The files with later revisions, and the original of the published shadow attack.
  const std::string hide = "pdf-attacker_hide__variant-1_hide-via-referenced-object__";
  std::vector<Row> rows;
  for (const std::string& name :
       {hide + "3_original-document-shadowed-signed.pdf",
        hide + "4_original-document-shadowed-signed-manipulated_v1.pdf",
        std::string("pyhanko_form-update-ap-indirect-sneaky-trailer.pdf"),
        std::string("pyhanko_minimal-two-fields-signed-twice.pdf"),
        std::string("dss-pades_pdf-structtreeroot-changes.pdf"), std::string("dss-pades_pades-ocsp-sign-cert.pdf"),
        std::string("dss-pades_pades-5-signatures-and-1-document-timestamp.pdf")}) {
    fs::path file = corpus / name;
    rows.push_back({name, [file] { return file; }, [](const fs::path&) {}});
  }
  run(rows);
}

}  // namespace
