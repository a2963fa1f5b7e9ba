// The incremental update that signs a PDF. The input's bytes are copied
// unchanged; changed and new objects follow them, then a cross-reference
// section of the input's kind. Objects are changed in qpdf's memory only and
// serialised by us, so the offsets of /ByteRange and /Contents are known
// before anything is hashed.
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "log/log.h"
#include "pdfsig/pdfsig.h"
#include "text/ascii.h"

namespace pdfsig {

const char* const kProducer = "Quervel pdfsig " QUERVEL_VERSION;

namespace {

constexpr std::string_view kLogger = "pdfsig";
constexpr int kByteRangeWidth = 20;  // digits of the largest 64-bit offset
constexpr std::size_t kChunk = 1 << 20;
using text::N_;
using text::Sentence;

constexpr const char* kChanged = N_("The input file changed while it was being signed.");
constexpr int kMaxPageDepth = 64;
constexpr long long kMaxObjects = 1 << 23;                 // the largest trailer /Size we continue
constexpr std::uint64_t kMaxTableOffset = 9999999999ull;   // ten digits in a classic table's entry
constexpr std::size_t kIdBytes = 16;                       // of each trailer /ID string we make

// /F of the signature's widget (annotation flags): printed, and locked.
constexpr int kAnnotPrint = 1 << 2;
constexpr int kAnnotLocked = 1 << 7;
// /SigFlags of the form: signatures exist; the file may only be appended to.
constexpr int kSigFlagsSignaturesExist = 1 << 0;
constexpr int kSigFlagsAppendOnly = 1 << 1;

// Bytes reserved for the signature envelope: a trial's size times 3/2.
constexpr std::size_t kReserveNumerator = 3;
constexpr std::size_t kReserveDenominator = 2;

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    throw SigningError(Sentence(N_("No random data for the document identifier")));
  }
  return b;
}

std::string producer_after(const std::optional<std::string>& existing) {
  if (!existing) return kProducer;
  if (existing->find(kProducer) != std::string::npos) return *existing;
  return *existing + "; " + kProducer;
}

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string xml_unescape(const std::string& s) {
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool done = false;
    for (auto [name, c] : kEntities) {
      if (s.compare(i, std::strlen(name), name) == 0) {
        out += c;
        i += std::strlen(name);
        done = true;
        break;
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

// Sets property `name` (e.g. "pdf:Producer") of an XMP packet, written as an
// element or as an attribute; `value` maps the old text (none when absent)
// to the new one. False when the property is not there.
bool set_xmp_property(std::string& xml, const std::string& name,
                      const std::function<std::string(std::optional<std::string>)>& value) {
  std::string open = "<" + name + ">", close = "</" + name + ">";
  std::size_t at = xml.find(open);
  if (at != std::string::npos) {
    std::size_t start = at + open.size();
    std::size_t end = xml.find(close, start);
    if (end != std::string::npos) {
      std::string old = xml.substr(start, end - start);
      xml.replace(start, end - start, xml_escape(value(xml_unescape(old))));
      return true;
    }
  }
  std::string empty = "<" + name + "/>";
  at = xml.find(empty);
  if (at != std::string::npos) {
    xml.replace(at, empty.size(), open + xml_escape(value(std::string())) + close);
    return true;
  }
  for (char quote : {'"', '\''}) {
    std::string attr = name + "=" + quote;
    at = xml.find(attr);
    if (at != std::string::npos && at > 0 && std::isspace(static_cast<unsigned char>(xml[at - 1]))) {
      std::size_t start = at + attr.size();
      std::size_t end = xml.find(quote, start);
      if (end == std::string::npos) return false;
      std::string old = xml.substr(start, end - start);
      xml.replace(start, end - start, xml_escape(value(xml_unescape(old))));
      return true;
    }
  }
  return false;
}

// The packet with the modification date and producer updated, or none when
// it is not an XMP packet we can edit.
std::optional<std::string> updated_xmp(std::string xml, std::time_t now) {
  std::size_t rdf_end = xml.find("</rdf:RDF>");
  if (rdf_end == std::string::npos) return std::nullopt;
  std::string date = xmp_date(now);
  std::string missing;
  auto fixed = [&](std::optional<std::string>) { return date; };
  if (!set_xmp_property(xml, "xmp:ModifyDate", fixed)) missing += "<xmp:ModifyDate>" + date + "</xmp:ModifyDate>";
  if (!set_xmp_property(xml, "xmp:MetadataDate", fixed)) {
    missing += "<xmp:MetadataDate>" + date + "</xmp:MetadataDate>";
  }
  if (!set_xmp_property(xml, "pdf:Producer", producer_after)) {
    missing += "<pdf:Producer>" + xml_escape(producer_after(std::nullopt)) + "</pdf:Producer>";
  }
  if (!missing.empty()) {
    rdf_end = xml.find("</rdf:RDF>");
    xml.insert(rdf_end,
               "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
               "xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">" +
                   missing + "</rdf:Description>");
  }
  return xml;
}

std::vector<std::string> split_name(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = name.find('.', pos);
    parts.push_back(name.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  for (const std::string& p : parts) {
    if (p.empty()) throw SigningError(Sentence(N_("Invalid signature field name \"{name}\"."), {{"name", name}}));
  }
  return parts;
}

// The first leaf of the page tree in document order. Without one, the
// error says what is wrong with the tree: qpdf's warning when an object of
// it did not parse, else the first node that is no page or tree node.
QPDFObjectHandle first_page(Document& doc) {
  QPDF& q = doc.qpdf();
  std::vector<std::pair<QPDFObjectHandle, int>> stack{{q.getRoot().getKey("/Pages"), 0}};
  std::set<QPDFObjGen> seen;
  std::string problem;
  auto note = [&](const QPDFObjectHandle& node, const std::string& what) {
    if (problem.empty()) problem = (node.isIndirect() ? "object " + node.getObjGen().unparse(' ') + " " : "") + what;
  };
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node.isDictionary()) {
      note(node, depth ? "in the page tree is " + std::string(node.getTypeName()) + ", not a page"
                       : "named by /Pages is " + std::string(node.getTypeName()) + ", not a page tree");
      continue;
    }
    if (depth > kMaxPageDepth) {
      note(node, "lies deeper in the page tree than " + std::to_string(kMaxPageDepth) + " levels");
      continue;
    }
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
    QPDFObjectHandle kids = node.getKey("/Kids");
    bool tree_node = node.getKey("/Type").isNameAndEquals("/Pages");
    if (node.getKey("/Type").isNameAndEquals("/Page") || (!tree_node && !kids.isArray())) {
      if (node.isIndirect()) return node;
      note(node, "is a page held directly in its parent, not as an object of its own");
      continue;
    }
    if (!kids.isArray()) {
      note(node, "has /Kids that is " + std::string(kids.getTypeName()) + ", not an array");
      continue;
    }
    std::vector<QPDFObjectHandle> items = kids.getArrayAsVector();
    for (auto k = items.rbegin(); k != items.rend(); ++k) stack.push_back({*k, depth + 1});
  }
  doc.check_warnings();
  if (problem.empty()) throw PdfError(doc.file().path().string() + ": the document has no pages.");
  throw PdfError(doc.file().path().string() + ": no first page to sign: " + problem + ".");
}

// Objects the update writes, and the numbers it hands out.
struct Update {
  QPDF& q;
  int next_number;
  std::set<QPDFObjGen> changed;
  std::map<QPDFObjGen, std::string> stream_data;  // replaced stream contents

  // A new object number with an empty dictionary behind it: qpdf reads a
  // number it does not know as null, and a null value drops a dictionary key.
  QPDFObjectHandle fresh() {
    QPDFObjGen og(next_number++, 0);
    q.replaceObject(og, QPDFObjectHandle::newDictionary());
    changed.insert(og);
    return q.getObject(og);
  }
  void touch(QPDFObjectHandle h, QPDFObjGen holder) { changed.insert(h.isIndirect() ? h.getObjGen() : holder); }
};

// An update can only be appended to an unencrypted file whose trailer we
// can continue; its new objects are numbered from the trailer's /Size.
Update start_update(Document& doc) {
  for (const XrefSection& s : doc.xref_sections()) {
    if (s.has_xref_stm) {
      throw SigningError(Sentence(
          N_("Attempting to sign document with hybrid cross-reference sections while hybrid xrefs are disabled")));
    }
  }
  QPDF& q = doc.qpdf();
  if (q.isEncrypted()) throw SigningError(Sentence(N_("Cannot sign an encrypted document.")));
  QPDFObjectHandle size = q.getTrailer().getKey("/Size");
  if (!q.getRoot().isIndirect() || !size.isInteger() || size.getIntValue() < 1 || size.getIntValue() > kMaxObjects) {
    throw PdfError(doc.file().path().string() + ": bad trailer");
  }
  return Update{q, static_cast<int>(size.getIntValue()), {}, {}};
}

// ---- Field placement ----

// The catalog's form with a /Fields array, both made when missing.
QPDFObjectHandle acro_form(Update& u, QPDFObjectHandle root) {
  QPDFObjectHandle form = root.getKey("/AcroForm");
  if (!form.isDictionary()) {
    form = u.fresh();
    root.replaceKey("/AcroForm", form);
    u.touch(root, root.getObjGen());
  }
  if (!form.getKey("/Fields").isArray()) {
    form.replaceKey("/Fields", QPDFObjectHandle::newArray());
    u.touch(form, root.getObjGen());
  }
  return form;
}

// An existing field can take the signature if it is an empty signature
// field. (Not const: qpdf's object tests are not.)
void check_fillable(FormField& f) {
  const std::string& name = f.name;
  if (!f.terminal || f.type != "/Sig") {
    throw SigningError(Sentence(N_("Field with name {name} is not a signature field."), {{"name", name}}));
  }
  if (!f.value_refused.empty()) {
    throw SigningError(
        Sentence(N_("Signature field with name {name}: {reason}"), {{"name", name}, {"reason", f.value_refused}}));
  }
  if (!f.value.isNull()) {
    throw SigningError(
        Sentence(N_("Signature field with name {name} appears to be filled already."), {{"name", name}}));
  }
}

void fill_existing_field(Update& u, FormField& f, QPDFObjectHandle sig) {
  check_fillable(f);
  QPDFObjectHandle dict = f.dict;
  dict.replaceKey("/V", sig);
  u.touch(dict, f.container);
}

// Makes `node` the signature's widget: invisible, on `page`, in its /Annots.
void make_signature_widget(Update& u, QPDFObjectHandle node, QPDFObjectHandle page, QPDFObjectHandle sig) {
  node.replaceKey("/FT", QPDFObjectHandle::newName("/Sig"));
  node.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
  node.replaceKey("/Subtype", QPDFObjectHandle::newName("/Widget"));
  node.replaceKey("/F", QPDFObjectHandle::newInteger(kAnnotPrint | kAnnotLocked));
  node.replaceKey("/Rect", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, 0, 0)));
  node.replaceKey("/P", page);
  node.replaceKey("/V", sig);
  QPDFObjectHandle annots = page.getKey("/Annots");
  if (annots.isNull()) {
    page.replaceKey("/Annots", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{node}));
    u.touch(page, page.getObjGen());
  } else if (annots.isArray()) {
    annots.appendItem(node);
    u.touch(annots, page.getObjGen());
  } else {
    throw PdfError("The first page's /Annots is not an array.");
  }
}

// A new field for each part of the dotted name that no container already
// holds, the last one the signature's widget on the first page.
void create_field(Document& doc, Update& u, const std::string& name, const std::vector<std::string>& parts,
                  QPDFObjectHandle form, QPDFObjGen form_holder, std::vector<FormField>& existing,
                  QPDFObjectHandle sig) {
  QPDFObjectHandle fields = form.getKey("/Fields");
  QPDFObjectHandle page = first_page(doc);
  QPDFObjectHandle parent;
  QPDFObjGen parent_holder;
  std::string path;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    path += (i ? "." : "") + parts[i];
    bool last = i + 1 == parts.size();
    if (!last) {
      auto p = std::find_if(existing.begin(), existing.end(), [&](const FormField& f) { return f.name == path; });
      if (p != existing.end()) {
        bool container = !p->terminal || (!p->dict.hasKey("/FT") && !p->dict.hasKey("/Subtype"));
        if (!container || !p->dict.isIndirect()) {
          throw SigningError(Sentence(N_("Cannot create the field {name}: {path} is not a container of fields."),
                                      {{"name", name}, {"path", path}}));
        }
        parent = p->dict;
        parent_holder = p->container;
        continue;
      }
    }
    QPDFObjectHandle node = u.fresh();
    node.replaceKey("/T", QPDFObjectHandle::newUnicodeString(parts[i]));
    if (parent.isInitialized()) {
      node.replaceKey("/Parent", parent);
      QPDFObjectHandle kids = parent.getKey("/Kids");
      if (!kids.isArray()) {
        parent.replaceKey("/Kids", QPDFObjectHandle::newArray());
        kids = parent.getKey("/Kids");
      }
      kids.appendItem(node);
      u.touch(kids, parent.isIndirect() ? parent.getObjGen() : parent_holder);
    } else {
      fields.appendItem(node);
      u.touch(fields, form_holder);
    }
    if (last) {
      make_signature_widget(u, node, page, sig);
    } else {
      node.replaceKey("/Kids", QPDFObjectHandle::newArray());
    }
    parent = node;
    parent_holder = node.getObjGen();
  }
}

// Puts the signature field in place and returns the number reserved for
// the signature dictionary its /V names.
QPDFObjGen place_field(Document& doc, Update& u, const std::string& name) {
  std::vector<std::string> parts = split_name(name);
  QPDFObjectHandle root = u.q.getRoot();
  QPDFObjectHandle form = acro_form(u, root);
  QPDFObjGen form_holder = form.isIndirect() ? form.getObjGen() : root.getObjGen();
  ObjectGuard guard(u.q, doc);
  std::vector<FormField> existing = form_fields(u.q, nullptr, &guard);

  QPDFObjectHandle sig = u.fresh();  // reserved first: the field's /V points to it
  auto same = std::find_if(existing.begin(), existing.end(), [&](const FormField& f) { return f.name == name; });
  if (same != existing.end()) {
    fill_existing_field(u, *same, sig);
  } else {
    create_field(doc, u, name, parts, form, form_holder, existing, sig);
  }
  form.replaceKey("/SigFlags", QPDFObjectHandle::newInteger(kSigFlagsSignaturesExist | kSigFlagsAppendOnly));
  if (form.hasKey("/NeedAppearances")) form.removeKey("/NeedAppearances");
  u.touch(form, root.getObjGen());
  return sig.getObjGen();
}

// ---- Version and extensions ----

// Adds `ext` under `prefix` in the catalog's /Extensions unless an equal or
// higher level is there. `multi`: the value is an array of dictionaries.
void register_extension(Update& u, QPDFObjectHandle root, const std::string& prefix, QPDFObjectHandle ext, bool multi) {
  QPDFObjectHandle exts = root.getKey("/Extensions");
  if (!exts.isDictionary()) {
    exts = QPDFObjectHandle::newDictionary();
    root.replaceKey("/Extensions", exts);
    exts = root.getKey("/Extensions");
  }
  long long level = ext.getKey("/ExtensionLevel").getIntValue();
  auto covers = [&](QPDFObjectHandle d) {
    QPDFObjectHandle l = d.isDictionary() ? d.getKey("/ExtensionLevel") : QPDFObjectHandle::newNull();
    return l.isInteger() && (multi ? l.getIntValue() == level : l.getIntValue() >= level);
  };
  QPDFObjectHandle current = exts.getKey(prefix);
  if (current.isArray()) {
    for (QPDFObjectHandle d : current.aitems()) {
      if (covers(d)) return;
    }
    current.appendItem(ext);
    u.touch(current, exts.isIndirect() ? exts.getObjGen() : root.getObjGen());
    u.touch(exts, root.getObjGen());
    return;
  }
  if (covers(current)) return;
  if (multi) {
    QPDFObjectHandle array = QPDFObjectHandle::newArray();
    if (current.isDictionary()) array.appendItem(current);
    array.appendItem(ext);
    exts.replaceKey(prefix, array);
  } else {
    exts.replaceKey(prefix, ext);
  }
  u.touch(exts, root.getObjGen());
}

// Raises the catalog's /Version to what the signature needs (2.0 for the
// curves of ISO 32002) and declares the extensions it uses.
void require_version(Document& doc, Update& u, const KeyInfo& key) {
  QPDFObjectHandle root = u.q.getRoot();
  auto [major, minor] = doc.version();
  int version = major * 10 + minor;
  bool ec = iso32002_curve(key);
  if (version < 17 || (ec && version < 20)) {
    root.replaceKey("/Version", QPDFObjectHandle::newName(ec ? "/2.0" : "/1.7"));
    u.touch(root, root.getObjGen());
  }
  if (version < 20) {
    register_extension(u, root, "/ESIC",
                       QPDFObjectHandle::parse("<< /BaseVersion /1.7 /ExtensionLevel 1 >>"), false);
  }
  if (ec) {
    register_extension(u, root, "/ISO_",
                       QPDFObjectHandle::parse("<< /BaseVersion /2.0 /ExtensionLevel 32002 /ExtensionRevision (:2022) >>"),
                       true);
  }
}

// ---- Metadata ----

// The document information's and the XMP packet's modification date and
// producer. A packet we cannot decode or edit stays as it is.
void update_metadata(Update& u, std::time_t now, const std::string& date) {
  QPDFObjectHandle info = u.q.getTrailer().getKey("/Info");
  if (info.isDictionary()) {
    info.replaceKey("/ModDate", QPDFObjectHandle::newString(date));
    QPDFObjectHandle producer = info.getKey("/Producer");
    info.replaceKey("/Producer", QPDFObjectHandle::newUnicodeString(producer_after(
                                     producer.isString() ? std::optional(producer.getUTF8Value()) : std::nullopt)));
    if (info.isIndirect()) u.touch(info, info.getObjGen());
  }
  QPDFObjectHandle metadata = u.q.getRoot().getKey("/Metadata");
  if (metadata.isStream() && metadata.isIndirect()) {
    std::optional<std::string> xml;
    try {
      std::shared_ptr<Buffer> data = metadata.getStreamData(qpdf_dl_generalized);
      xml = updated_xmp(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()), now);
    } catch (const std::exception&) {
      xml = std::nullopt;
    }
    if (xml) {
      u.stream_data[metadata.getObjGen()] = *xml;
      u.changed.insert(metadata.getObjGen());
    }
  }
}

// ---- The update and its cross-reference section ----

// Where the signature dictionary's blanks are, within its text or the update.
struct Placement {
  std::size_t byte_range = 0;  // of the first padded number
  std::size_t contents = 0;    // of "<"
  std::size_t hex_digits = 0;
};

struct SignatureDictionary {
  std::string text;
  Placement at;
};

// The signature dictionary with /ByteRange blank and /Contents zeroes.
SignatureDictionary signature_dictionary(const PdfSignatureSettings& s, const std::string& date,
                                         std::size_t hex_digits) {
  SignatureDictionary sd;
  std::string& d = sd.text;
  d = "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /M " +
      QPDFObjectHandle::newString(date).unparse();
  if (s.reason) d += " /Reason " + QPDFObjectHandle::newUnicodeString(*s.reason).unparse();
  if (s.location) d += " /Location " + QPDFObjectHandle::newUnicodeString(*s.location).unparse();
  d += " /ByteRange [0 ";
  sd.at.byte_range = d.size();
  d += std::string(kByteRangeWidth, ' ') + " " + std::string(kByteRangeWidth, ' ') + " " +
       std::string(kByteRangeWidth, ' ') + "] /Contents ";
  sd.at.contents = d.size();
  sd.at.hex_digits = hex_digits;
  d += "<" + std::string(hex_digits, '0') + "> >>";
  return sd;
}

// Hexadecimal digits reserved for /Contents: those of a trial envelope's
// size and half as much again.
std::size_t reserved_hex_digits(Signer& signer) {
  CmsRequest trial;
  trial.digest = sha256({});
  trial.dry_run = true;
  std::size_t trial_len = build_cms(signer, trial).detached_der().size();
  return 2 * (trial_len * kReserveNumerator / kReserveDenominator);
}

// Object number -> (offset in the file, generation).
using XrefEntries = std::map<int, std::pair<std::uint64_t, int>>;

// Consecutive runs of object numbers: (first, count).
std::vector<std::pair<int, int>> runs(const XrefEntries& entries) {
  std::vector<std::pair<int, int>> out;
  for (const auto& [n, e] : entries) {
    if (!out.empty() && out.back().first + out.back().second == n) {
      ++out.back().second;
    } else {
      out.push_back({n, 1});
    }
  }
  return out;
}

// Appends the changed objects to `upd` (the update so far, after an input
// of `base` bytes), noting where each starts and where the signature
// dictionary's blanks are.
void write_objects(const Update& u, QPDFObjGen sig_og, const SignatureDictionary& sig, std::uint64_t base,
                   std::string& upd, XrefEntries& entries, Placement& placement) {
  for (const QPDFObjGen& og : u.changed) {
    entries[og.getObj()] = {base + upd.size(), og.getGen()};
    upd += std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " obj\n";
    if (og == sig_og) {
      placement = sig.at;
      placement.byte_range += upd.size();
      placement.contents += upd.size();
      upd += sig.text;
    } else if (auto s = u.stream_data.find(og); s != u.stream_data.end()) {
      QPDFObjectHandle dict = u.q.getObject(og).getDict().shallowCopy();
      dict.removeKey("/Filter");
      dict.removeKey("/DecodeParms");
      dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(s->second.size())));
      upd += dict.unparse() + "\nstream\n" + s->second + "\nendstream";
    } else {
      QPDFObjectHandle h = u.q.getObject(og);
      if (h.isStream()) throw PdfError("Unexpected stream among the changed objects");
      upd += h.unparseResolved();
    }
    upd += "\nendobj\n";
  }
}

// The trailer keys of either kind of section: /Root, /Info, the /ID (its
// first half kept, a new second one) and /Prev.
std::string trailer_keys(Document& doc, const PdfSignatureSettings& settings) {
  QPDFObjectHandle trailer = doc.qpdf().getTrailer();
  QPDFObjectHandle id = trailer.getKey("/ID");
  std::string first;
  if (id.isArray() && id.getArrayNItems() >= 1 && id.getArrayItem(0).isString()) {
    first = id.getArrayItem(0).getStringValue();
  }
  auto new_id = [&] { return settings.document_id ? *settings.document_id : random_bytes(kIdBytes); };
  Bytes first_bytes = first.empty() ? new_id() : Bytes(first.begin(), first.end());
  std::string ids = "[<" + text::hex(first_bytes) + "> <" + text::hex(new_id()) + ">]";

  std::string keys = " /Root " + doc.qpdf().getRoot().unparse();
  QPDFObjectHandle info = trailer.getKey("/Info");
  if (!info.isNull()) keys += " /Info " + info.unparse();
  keys += " /ID " + ids + " /Prev " + std::to_string(doc.xref_sections().front().offset);
  return keys;
}

// A classic table and trailer; returns the table's offset.
std::uint64_t write_xref_table(std::uint64_t base, const XrefEntries& entries, int size, const std::string& keys,
                               std::string& upd) {
  std::uint64_t xref_offset = base + upd.size();
  upd += "xref\n";
  for (auto [first, count] : runs(entries)) {
    upd += std::to_string(first) + " " + std::to_string(count) + "\n";
    for (int n = first; n < first + count; ++n) {
      auto [offset, gen] = entries.at(n);
      if (offset > kMaxTableOffset) {
        throw SigningError(Sentence(N_("The file is too large for its classic cross-reference table.")));
      }
      char line[32];
      std::snprintf(line, sizeof line, "%010llu %05d n\r\n", static_cast<unsigned long long>(offset), gen);
      upd += line;
    }
  }
  upd += "trailer\n<< /Size " + std::to_string(size) + keys + " >>\n";
  return xref_offset;
}

// A cross-reference stream, an object of its own numbered after the
// update's others; returns its offset.
std::uint64_t write_xref_stream(std::uint64_t base, Update& u, XrefEntries& entries, const std::string& keys,
                                std::string& upd) {
  int number = u.next_number++;
  std::uint64_t xref_offset = base + upd.size();
  entries[number] = {xref_offset, 0};
  int width = 1;
  while (width < 8 && (xref_offset >> (8 * width)) != 0) ++width;
  std::string data;
  for (const auto& [n, e] : entries) {
    data += '\x01';  // type 1: in use, at an offset
    for (int i = width - 1; i >= 0; --i) data += static_cast<char>((e.first >> (8 * i)) & 0xFF);
    data += static_cast<char>((e.second >> 8) & 0xFF);
    data += static_cast<char>(e.second & 0xFF);
  }
  std::string index;
  for (auto [first, count] : runs(entries)) {
    index += (index.empty() ? "" : " ") + std::to_string(first) + " " + std::to_string(count);
  }
  upd += std::to_string(number) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(u.next_number) + " /Index [" +
         index + "] /W [1 " + std::to_string(width) + " 2]" + keys + " /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream\nendobj\n";
  return xref_offset;
}

// The whole update: the changed objects, then a cross-reference section of
// the kind the input's last one is.
std::string write_update(Document& doc, Update& u, const PdfSignatureSettings& settings, QPDFObjGen sig_og,
                         const SignatureDictionary& sig, Placement& placement) {
  const std::uint64_t base = doc.size();
  std::string upd;
  if (base == 0) throw PdfError(doc.file().path().string() + ": empty file");
  std::uint8_t last = 0;
  doc.file().read_at(base - 1, {&last, 1});
  if (last != '\n' && last != '\r') upd += "\n";

  XrefEntries entries;
  write_objects(u, sig_og, sig, base, upd, entries, placement);
  std::string keys = trailer_keys(doc, settings);
  std::uint64_t xref_offset = doc.xref_sections().front().kind == XrefKind::TABLE
                                  ? write_xref_table(base, entries, u.next_number, keys, upd)
                                  : write_xref_stream(base, u, entries, keys, upd);
  upd += "startxref\n" + std::to_string(xref_offset) + "\n%%EOF\n";
  doc.check_warnings();
  return upd;
}

// ---- Byte range and signature ----

std::string padded(std::uint64_t v) {
  std::string s = std::to_string(v);
  return s + std::string(kByteRangeWidth - s.size(), ' ');
}

// Fills /ByteRange: everything but the /Contents string with its delimiters.
void fill_byte_range(std::string& upd, std::uint64_t base, const Placement& placement) {
  const std::uint64_t total = base + upd.size();
  const std::uint64_t gap_start = base + placement.contents;
  const std::uint64_t gap_end = gap_start + placement.hex_digits + 2;
  std::string ranges = padded(gap_start) + " " + padded(gap_end) + " " + padded(total - gap_end);
  upd.replace(placement.byte_range, ranges.size(), ranges);
}

// Copies `file` to `out` and hashes it on the way.
void copy_hashed(const InputFile& file, Sha256& hash, OutputFile& out) {
  std::vector<std::uint8_t> buf(kChunk);
  for (std::uint64_t off = 0; off < file.size();) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), file.size() - off));
    std::size_t n = file.read_at(off, std::span(buf).first(want));
    if (n == 0) throw SigningError(Sentence(kChanged));
    hash.update(View(buf.data(), n));
    out.write(View(buf.data(), n));
    off += n;
  }
}

// Copies the document (unless it was copied into `out` already: then `hash`
// holds its digest so far) and then the update to `out`, hashing all but
// the gap, and writes the signature of that digest into the gap.
void write_signed(Document& doc, Signer& signer, const std::string& upd, const Placement& placement, OutputFile& out,
                  Sha256& hash) {
  const std::uint64_t base = doc.size();
  const bool copied = doc.file().views(out);
  if (!copied) copy_hashed(doc.file(), hash, out);
  View update(reinterpret_cast<const std::uint8_t*>(upd.data()), upd.size());
  hash.update(update.first(placement.contents));
  hash.update(update.subspan(placement.contents + placement.hex_digits + 2));
  out.write(update);

  qlog::debug(kLogger, "Hashed " + std::to_string(base + update.size() - placement.hex_digits - 2) +
                          " bytes of the signed file; asking for the signature");
  CmsRequest request;
  request.digest = hash.finish();
  Bytes cms = build_cms(signer, request).detached_der();
  if (cms.size() * 2 > placement.hex_digits) {
    throw SigningError(
        Sentence(N_("Final ByteRange payload larger than expected: allocated {allocated} bytes, but "
                    "contents required {required} bytes."),
                 {{"allocated", std::to_string(placement.hex_digits / 2)}, {"required", std::to_string(cms.size())}}));
  }
  std::string contents = text::hex(cms, text::HexCase::UPPER);
  out.write_at(base + placement.contents + 1,
               View(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()));
  // Rewritten in place or appended to while it was read: what was signed
  // may be a mix of two versions. (A copy is compared by the caller.)
  if (!copied && !doc.file().unchanged()) throw SigningError(Sentence(kChanged));
  qlog::debug(kLogger, "Embedded a signature envelope of " + std::to_string(cms.size()) + " bytes");
}

void sign_update(Document& doc, Signer& signer, const PdfSignatureSettings& settings, OutputFile& out, Sha256& hash) {
  Update u = start_update(doc);
  QPDFObjGen sig = place_field(doc, u, settings.field_name);
  qlog::debug(kLogger, "Signing " + doc.file().path().string() + ": the signature of field '" + settings.field_name +
                           "' is object " + std::to_string(sig.getObj()));
  // The signing time, once the field is in place.
  std::time_t now = settings.signing_time ? *settings.signing_time : std::time(nullptr);
  std::string date = pdf_date(now);
  require_version(doc, u, certificate_key(signer.certificate()));
  update_metadata(u, now, date);

  SignatureDictionary sig_dict = signature_dictionary(settings, date, reserved_hex_digits(signer));
  Placement placement;
  std::string upd = write_update(doc, u, settings, sig, sig_dict, placement);
  fill_byte_range(upd, doc.size(), placement);
  qlog::debug(kLogger, "Incremental update of " + std::to_string(upd.size()) + " bytes after " +
                           std::to_string(doc.size()) + ", with room for a signature envelope of " +
                           std::to_string(placement.hex_digits / 2) + " bytes");
  write_signed(doc, signer, upd, placement, out, hash);
}

}  // namespace

void check_signable(Document& doc, const std::string& field_name) {
  start_update(doc);
  split_name(field_name);
  std::vector<FormField> existing = form_fields(doc.qpdf());
  auto same = std::find_if(existing.begin(), existing.end(), [&](const FormField& f) { return f.name == field_name; });
  if (same != existing.end()) {
    check_fillable(*same);
  } else {
    first_page(doc);
  }
}

void sign_pdf(Document& doc, Signer& signer, const PdfSignatureSettings& settings, OutputFile& out) {
  Sha256 hash;
  sign_update(doc, signer, settings, out, hash);
}

void sign_pdf(const InputFile& input, Signer& signer, const PdfSignatureSettings& settings, OutputFile& out) {
  Sha256 hash;
  copy_hashed(input, hash, out);
  Document copy(out, input.size(), input.path());
  sign_update(copy, signer, settings, out, hash);
  if (!same_content(input, out, 0)) throw SigningError(Sentence(kChanged));
}

}  // namespace pdfsig
