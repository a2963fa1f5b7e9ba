// What the revisions after a signature changed, and whether the document
// allows it. The signed revision is opened as a document of its own (the
// file cut at the revision's end) and compared object by object with the
// whole file; every object written or freed later must be explained by a
// rule, else the change counts as OTHER.
#include <qpdf/InputSource.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "pdfsig/validate.h"

namespace pdfsig {
namespace {

using Level = ModificationLevel;

constexpr int MAX_DIRECT_DEPTH = 100;
constexpr std::size_t MAX_OBJECTS = 2'000'000;
const QPDFObjGen TRAILER(0, 0);

struct AnalysisError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The first `end` bytes of a file, as qpdf reads its input.
class RevisionSource : public InputSource {
 public:
  RevisionSource(const InputFile& file, std::uint64_t end)
      : file_(file), end_(static_cast<qpdf_offset_t>(end)), name_(file.path().string() + " (signed revision)") {}

  qpdf_offset_t findAndSkipNextEOL() override {
    qpdf_offset_t result = end_;
    char c = 0;
    while (pos_ < end_) {
      read_char(c);
      if (c == '\r' || c == '\n') {
        result = pos_ - 1;
        while (pos_ < end_) {
          read_char(c);
          if (c != '\r' && c != '\n') {
            --pos_;
            break;
          }
        }
        break;
      }
    }
    return result;
  }
  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return pos_; }
  void seek(qpdf_offset_t offset, int whence) override {
    qpdf_offset_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : end_;
    if (offset < 0 && base < -offset) throw std::runtime_error(name_ + ": seek before the start");
    pos_ = base + offset;
  }
  void rewind() override { pos_ = 0; }
  size_t read(char* buffer, size_t length) override {
    this->last_offset = pos_;
    if (pos_ >= end_) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<qpdf_offset_t>(static_cast<qpdf_offset_t>(length), end_ - pos_));
    n = file_.read_at(static_cast<std::uint64_t>(pos_), {reinterpret_cast<std::uint8_t*>(buffer), n});
    pos_ += static_cast<qpdf_offset_t>(n);
    return n;
  }
  void unreadCh(char) override {
    if (pos_ > 0) --pos_;
  }

 private:
  void read_char(char& c) {
    if (read(&c, 1) != 1) c = 0;
  }
  const InputFile& file_;
  qpdf_offset_t end_;
  qpdf_offset_t pos_ = 0;
  std::string name_;
};

bool same_entry(const QPDFXRefEntry& a, const QPDFXRefEntry& b) {
  if (a.getType() != b.getType()) return false;
  if (a.getType() == 1) return a.getOffset() == b.getOffset();
  return a.getObjStreamNumber() == b.getObjStreamNumber() && a.getObjStreamIndex() == b.getObjStreamIndex();
}

bool is_number(QPDFObjectHandle& h) { return h.isInteger() || h.isReal(); }

// The same value in two documents; references are equal when they name the
// same object. `top` compares the contents of two indirect objects.
bool equal(QPDFObjectHandle a, QPDFObjectHandle b, int depth, bool top) {
  if (depth > MAX_DIRECT_DEPTH) throw AnalysisError("objects nested too deeply");
  if (!top && (a.isIndirect() || b.isIndirect())) {
    return a.isIndirect() && b.isIndirect() && a.getObjGen() == b.getObjGen();
  }
  if (is_number(a) && is_number(b)) {
    if (a.isInteger() && b.isInteger()) return a.getIntValue() == b.getIntValue();
    return a.getNumericValue() == b.getNumericValue();
  }
  if (a.getTypeCode() != b.getTypeCode()) return false;
  if (a.isNull()) return true;
  if (a.isBool()) return a.getBoolValue() == b.getBoolValue();
  if (a.isName()) return a.getName() == b.getName();
  if (a.isString()) return a.getStringValue() == b.getStringValue();
  if (a.isArray()) {
    int n = a.getArrayNItems();
    if (n != b.getArrayNItems()) return false;
    for (int i = 0; i < n; ++i) {
      if (!equal(a.getArrayItem(i), b.getArrayItem(i), depth + 1, false)) return false;
    }
    return true;
  }
  if (a.isDictionary()) {
    std::set<std::string> keys = a.getKeys();
    if (keys != b.getKeys()) return false;
    for (const std::string& k : keys) {
      if (!equal(a.getKey(k), b.getKey(k), depth + 1, false)) return false;
    }
    return true;
  }
  if (a.isStream()) {
    if (!equal(a.getDict(), b.getDict(), depth + 1, true)) return false;
    std::shared_ptr<Buffer> da = a.getRawStreamData();
    std::shared_ptr<Buffer> db = b.getRawStreamData();
    return da->getSize() == db->getSize() && std::equal(da->getBuffer(), da->getBuffer() + da->getSize(), db->getBuffer());
  }
  return a.unparse() == b.unparse();
}

bool equal_values(QPDFObjectHandle a, QPDFObjectHandle b) { return equal(a, b, 0, false); }

// Keys whose references point back up a structure; they give the target no
// new role.
bool back_link(const std::string& key) { return key == "/P" || key == "/Parent"; }

struct Lock {
  std::string action;  // "/All", "/Include", "/Exclude"
  std::set<std::string> fields;
  bool covers(const std::string& name) const {
    if (action == "/All") return true;
    if (action == "/Include") return fields.count(name) != 0;
    if (action == "/Exclude") return fields.count(name) == 0;
    return false;
  }
};

std::optional<Lock> lock_of(QPDFObjectHandle params) {
  if (!params.isDictionary()) return std::nullopt;
  QPDFObjectHandle action = params.getKey("/Action");
  if (!action.isName()) return std::nullopt;
  Lock lock;
  lock.action = action.getName();
  QPDFObjectHandle fields = params.getKey("/Fields");
  if (fields.isArray()) {
    for (QPDFObjectHandle f : fields.aitems()) {
      if (f.isString()) lock.fields.insert(f.getUTF8Value());
    }
  }
  return lock;
}

class Analysis {
 public:
  Analysis(QPDF& old, QPDF& cur) : old_(old), cur_(cur) {}

  Level run(const std::vector<Lock>& locks) {
    locks_ = locks;
    find_touched();
    walk_graph();
    check_freed();
    if (!(old_.getTrailer().getKey("/Root").getObjGen() == cur_.getTrailer().getKey("/Root").getObjGen())) {
      other_ = true;
    }
    rule_info();
    rule_catalog();
    rule_dss();
    rule_pages();
    rule_form();
    return verdict();
  }

 private:
  // ---- what changed
  void find_touched() {
    std::map<QPDFObjGen, QPDFXRefEntry> old_table = old_.getXRefTable();
    std::map<QPDFObjGen, QPDFXRefEntry> cur_table = cur_.getXRefTable();
    for (const auto& [og, entry] : old_table) old_objects_.insert(og);
    for (const auto& [og, entry] : cur_table) {
      auto it = old_table.find(og);
      bool same = it != old_table.end() && same_entry(entry, it->second);
      if (same && entry.getType() == 2) {
        // In an object stream: the same place only if the stream itself is unchanged.
        QPDFObjGen stream(entry.getObjStreamNumber(), 0);
        auto so = old_table.find(stream), sc = cur_table.find(stream);
        same = so != old_table.end() && sc != cur_table.end() && same_entry(so->second, sc->second);
      }
      if (!same) touched_.insert(og);
    }
    for (const auto& [og, entry] : old_table) {
      if (!cur_table.count(og)) touched_.insert(og);  // freed later
    }
    // Objects rewritten without a change are no change.
    for (auto it = touched_.begin(); it != touched_.end();) {
      if (old_objects_.count(*it) && cur_table.count(*it) &&
          equal(old_.getObject(*it), cur_.getObject(*it), 0, true)) {
        it = touched_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // ---- who references whom in the current document
  void scan_refs(QPDFObjGen holder, QPDFObjectHandle h, std::vector<QPDFObjGen>& out) {
    std::vector<std::pair<QPDFObjectHandle, int>> stack{{h.isStream() ? h.getDict() : h, 0}};
    while (!stack.empty()) {
      auto [o, depth] = stack.back();
      stack.pop_back();
      if (depth > MAX_DIRECT_DEPTH) throw AnalysisError("objects nested too deeply");
      if (o.isArray()) {
        for (QPDFObjectHandle item : o.aitems()) {
          if (item.isIndirect()) {
            out.push_back(item.getObjGen());
          } else {
            stack.push_back({item, depth + 1});
          }
        }
      } else if (o.isDictionary()) {
        for (auto [key, item] : o.ditems()) {
          if (back_link(key)) continue;
          if (item.isIndirect()) {
            out.push_back(item.getObjGen());
          } else {
            stack.push_back({item, depth + 1});
          }
        }
      }
    }
    (void)holder;
  }

  // Who references whom in `q`, from its trailer's /Root and /Info.
  void walk_graph() { walk(cur_, reachable_, referrers_); }

  // A freed object that something unchanged still names leaves that
  // reference dangling (qpdf shows it as null, a reader may show nothing).
  void check_freed() {
    std::vector<QPDFObjGen> freed;
    std::map<QPDFObjGen, QPDFXRefEntry> cur_table = cur_.getXRefTable();
    for (QPDFObjGen og : touched_) {
      if (!cur_table.count(og)) freed.push_back(og);
    }
    if (freed.empty()) return;
    std::set<QPDFObjGen> old_reachable;
    std::map<QPDFObjGen, std::set<QPDFObjGen>> old_referrers;
    walk(old_, old_reachable, old_referrers);
    for (QPDFObjGen og : freed) {
      for (QPDFObjGen r : old_referrers[og]) {
        if (r == TRAILER || !touched_.count(r)) other_ = true;
      }
    }
  }

  void walk(QPDF& q, std::set<QPDFObjGen>& reachable, std::map<QPDFObjGen, std::set<QPDFObjGen>>& referrers) {
    std::deque<QPDFObjGen> queue;
    QPDFObjectHandle trailer = q.getTrailer();
    std::vector<QPDFObjGen> roots;
    for (const char* key : {"/Root", "/Info"}) {
      QPDFObjectHandle r = trailer.getKey(key);
      if (r.isIndirect()) roots.push_back(r.getObjGen());
    }
    for (QPDFObjGen r : roots) {
      referrers[r].insert(TRAILER);
      if (reachable.insert(r).second) queue.push_back(r);
    }
    std::vector<QPDFObjGen> refs;
    while (!queue.empty()) {
      QPDFObjGen og = queue.front();
      queue.pop_front();
      refs.clear();
      scan_refs(og, q.getObject(og), refs);
      for (QPDFObjGen r : refs) {
        referrers[r].insert(og);
        if (reachable.insert(r).second) {
          if (reachable.size() > MAX_OBJECTS) throw AnalysisError("too many objects");
          queue.push_back(r);
        }
      }
    }
  }

  // ---- claims
  bool is_touched(QPDFObjGen og) const { return touched_.count(og) != 0; }
  bool is_old(QPDFObjGen og) const { return old_objects_.count(og) != 0; }

  void claim(QPDFObjGen og, Level level, QPDFObjGen via, bool strict) {
    auto [it, inserted] = claims_.emplace(og, level);
    if (!inserted) it->second = std::max(it->second, level);
    vias_[og].insert(via);
    if (strict) strict_.insert(og);
  }
  void allow(QPDFObjGen og, QPDFObjGen via) { vias_[og].insert(via); }

  // Claims every object reachable from `h` (held by `holder`), the way a
  // resource tree is: each one must be referenced only from inside claimed
  // regions.
  void claim_region(QPDFObjectHandle h, QPDFObjGen holder, Level level) {
    std::vector<std::pair<QPDFObjectHandle, QPDFObjGen>> stack{{h, holder}};
    std::set<QPDFObjGen> seen;
    while (!stack.empty()) {
      auto [o, from] = stack.back();
      stack.pop_back();
      if (o.isIndirect()) {
        QPDFObjGen og = o.getObjGen();
        claim(og, level, from, true);
        if (!seen.insert(og).second) continue;
        if (seen.size() > MAX_OBJECTS) throw AnalysisError("too many objects");
        from = og;
      }
      std::vector<QPDFObjGen> refs;
      scan_refs(from, o, refs);
      for (QPDFObjGen r : refs) {
        QPDFObjectHandle target = cur_.getObject(r);
        if (target.isDictionary() && target.getKey("/Type").isNameAndEquals("/Page")) continue;
        stack.push_back({target, from});
      }
    }
  }

  // ---- rules
  void rule_info() {
    QPDFObjectHandle info = cur_.getTrailer().getKey("/Info");
    if (info.isIndirect()) claim_region(info, TRAILER, Level::LTA_UPDATES);
  }

  void rule_catalog() {
    QPDFObjectHandle cur_root = cur_.getRoot();
    QPDFObjectHandle old_root = old_.getRoot();
    QPDFObjGen og = cur_root.getObjGen();
    Level level = Level::NONE;
    if (is_touched(og)) {
      std::set<std::string> keys = cur_root.getKeys();
      for (const std::string& k : old_root.getKeys()) keys.insert(k);
      for (const std::string& k : keys) {
        if (equal_values(old_root.getKey(k), cur_root.getKey(k))) continue;
        if (k == "/DSS" || k == "/Extensions" || k == "/Metadata" || k == "/MarkInfo" || k == "/Version") {
          level = std::max(level, Level::LTA_UPDATES);
        } else if (k == "/AcroForm") {
          level = std::max(level, form_dict_level());
        } else {
          other_ = true;
        }
      }
    }
    claim(og, level, TRAILER, false);
    for (const char* k : {"/Extensions", "/MarkInfo", "/Metadata"}) {
      QPDFObjectHandle v = cur_root.getKey(k);
      if (v.isIndirect()) claim_region(v, og, Level::LTA_UPDATES);
    }
  }

  void rule_dss() {
    QPDFObjectHandle root = cur_.getRoot();
    QPDFObjectHandle dss = root.getKey("/DSS");
    if (!dss.isDictionary()) return;
    QPDFObjGen holder = root.getObjGen();
    if (dss.isIndirect()) {
      claim(dss.getObjGen(), Level::LTA_UPDATES, holder, true);
      holder = dss.getObjGen();
    }
    auto claim_streams = [&](QPDFObjectHandle array, QPDFObjGen from) {
      if (!array.isArray()) return;
      if (array.isIndirect()) {
        claim(array.getObjGen(), Level::LTA_UPDATES, from, true);
        from = array.getObjGen();
      }
      for (QPDFObjectHandle item : array.aitems()) {
        if (item.isIndirect() && item.isStream()) claim(item.getObjGen(), Level::LTA_UPDATES, from, true);
      }
    };
    for (const char* k : {"/Certs", "/CRLs", "/OCSPs"}) claim_streams(dss.getKey(k), holder);
    QPDFObjectHandle vri = dss.getKey("/VRI");
    if (!vri.isDictionary()) return;
    QPDFObjGen vri_holder = holder;
    if (vri.isIndirect()) {
      claim(vri.getObjGen(), Level::LTA_UPDATES, holder, true);
      vri_holder = vri.getObjGen();
    }
    for (auto [key, entry] : vri.ditems()) {
      if (!entry.isDictionary()) continue;
      QPDFObjGen entry_holder = vri_holder;
      if (entry.isIndirect()) {
        claim(entry.getObjGen(), Level::LTA_UPDATES, vri_holder, true);
        entry_holder = entry.getObjGen();
      }
      for (const char* k : {"/Cert", "/CRL", "/OCSP"}) claim_streams(entry.getKey(k), entry_holder);
      QPDFObjectHandle ts = entry.getKey("/TS");
      if (ts.isIndirect() && ts.isStream()) claim(ts.getObjGen(), Level::LTA_UPDATES, entry_holder, true);
    }
  }

  static bool is_widget(QPDFObjectHandle a) { return a.isDictionary() && a.getKey("/Subtype").isNameAndEquals("/Widget"); }

  // The widget of a document time-stamp field (its own value, or its field's).
  static bool of_document_timestamp(QPDFObjectHandle w) {
    QPDFObjectHandle v = w.getKey("/V");
    if (!v.isDictionary()) {
      QPDFObjectHandle parent = w.getKey("/Parent");
      v = parent.isDictionary() ? parent.getKey("/V") : QPDFObjectHandle::newNull();
    }
    return v.isDictionary() && v.getKey("/Type").isNameAndEquals("/DocTimeStamp");
  }

  void rule_pages() {
    std::vector<std::pair<QPDFObjectHandle, QPDFObjGen>> stack{{cur_.getRoot().getKey("/Pages"), cur_.getRoot().getObjGen()}};
    std::set<QPDFObjGen> seen;
    while (!stack.empty()) {
      auto [node, parent] = stack.back();
      stack.pop_back();
      if (!node.isIndirect() || !node.isDictionary()) continue;
      QPDFObjGen og = node.getObjGen();
      if (!seen.insert(og).second) continue;
      if (seen.size() > MAX_OBJECTS) throw AnalysisError("too many pages");
      allow(og, parent);
      QPDFObjectHandle kids = node.getKey("/Kids");
      if (node.getKey("/Type").isNameAndEquals("/Pages") || kids.isArray()) {
        if (kids.isIndirect()) allow(kids.getObjGen(), og);
        if (kids.isArray()) {
          for (QPDFObjectHandle k : kids.aitems()) stack.push_back({k, kids.isIndirect() ? kids.getObjGen() : og});
        }
        continue;
      }
      page(node);
    }
  }

  void page(QPDFObjectHandle cur_page) {
    QPDFObjGen og = cur_page.getObjGen();
    QPDFObjectHandle annots = cur_page.getKey("/Annots");
    QPDFObjGen annots_holder = annots.isIndirect() ? annots.getObjGen() : og;
    if (annots.isIndirect()) allow(annots.getObjGen(), og);
    bool touched = is_touched(og) || (annots.isIndirect() && is_touched(annots.getObjGen()));
    if (touched) {
      Level level = Level::NONE;
      QPDFObjectHandle old_page = is_old(og) ? old_.getObject(og) : QPDFObjectHandle::newNull();
      if (!old_page.isDictionary()) {
        other_ = true;  // a new page
      } else {
        std::set<std::string> keys = cur_page.getKeys();
        for (const std::string& k : old_page.getKeys()) keys.insert(k);
        for (const std::string& k : keys) {
          if (k != "/Annots" && !equal_values(old_page.getKey(k), cur_page.getKey(k))) other_ = true;
        }
        level = annots_level(old_page.getKey("/Annots"), annots);
      }
      claim(og, level, og, false);
      if (annots.isIndirect()) claim(annots.getObjGen(), level, og, false);
    }
    if (!annots.isArray()) return;
    for (QPDFObjectHandle a : annots.aitems()) {
      if (!a.isIndirect()) continue;
      allow(a.getObjGen(), annots_holder);
      if (!is_widget(a)) annotation(a, annots_holder);
    }
  }

  Level annots_level(QPDFObjectHandle old_annots, QPDFObjectHandle cur_annots) {
    std::vector<QPDFObjectHandle> before = old_annots.isArray() ? old_annots.getArrayAsVector() : std::vector<QPDFObjectHandle>{};
    std::vector<QPDFObjectHandle> after = cur_annots.isArray() ? cur_annots.getArrayAsVector() : std::vector<QPDFObjectHandle>{};
    auto ids = [&](const std::vector<QPDFObjectHandle>& list) {
      std::vector<QPDFObjGen> out;
      for (QPDFObjectHandle a : list) {
        if (!a.isIndirect()) {
          other_ = true;  // annotations written in place cannot be told apart
          continue;
        }
        out.push_back(a.getObjGen());
      }
      return out;
    };
    std::vector<QPDFObjGen> b = ids(before), a = ids(after);
    Level level = Level::NONE;
    std::set<QPDFObjGen> bs(b.begin(), b.end()), as(a.begin(), a.end());
    for (QPDFObjGen og : a) {
      if (bs.count(og)) continue;
      QPDFObjectHandle added = cur_.getObject(og);
      level = std::max(level, !is_widget(added)          ? Level::ANNOTATIONS
                              : of_document_timestamp(added) ? Level::LTA_UPDATES
                                                             : Level::FORM_FILLING);
    }
    for (QPDFObjGen og : b) {
      if (as.count(og)) continue;
      if (is_widget(old_.getObject(og))) {
        other_ = true;
      } else {
        level = std::max(level, Level::ANNOTATIONS);
      }
    }
    if (level == Level::NONE && a != b) level = Level::ANNOTATIONS;  // reordered
    return level;
  }

  void annotation(QPDFObjectHandle a, QPDFObjGen holder) {
    QPDFObjGen og = a.getObjGen();
    claim(og, Level::ANNOTATIONS, holder, false);
    QPDFObjectHandle ap = a.getKey("/AP");
    if (ap.isDictionary()) claim_region(ap, og, Level::ANNOTATIONS);
  }

  // ---- the form
  struct FieldEntry {
    std::string name;
    QPDFObjectHandle dict;
    std::optional<std::string> type;
    QPDFObjectHandle value;
    bool terminal;
  };
  static std::map<QPDFObjGen, FieldEntry> fields_of(QPDF& q) {
    std::map<QPDFObjGen, FieldEntry> out;
    for (const FormField& f : form_fields(q)) {
      if (!f.dict.isIndirect()) continue;
      out[f.dict.getObjGen()] = FieldEntry{f.name, f.dict, f.type, f.value, f.terminal};
    }
    return out;
  }

  Level form_dict_level() {
    QPDFObjectHandle before = old_.getRoot().getKey("/AcroForm");
    QPDFObjectHandle after = cur_.getRoot().getKey("/AcroForm");
    if (!after.isDictionary()) return before.isDictionary() ? (other_ = true, Level::OTHER) : Level::NONE;
    if (!before.isDictionary()) before = QPDFObjectHandle::newDictionary();
    Level level = Level::NONE;
    std::set<std::string> keys = after.getKeys();
    for (const std::string& k : before.getKeys()) keys.insert(k);
    for (const std::string& k : keys) {
      QPDFObjectHandle b = before.getKey(k), a = after.getKey(k);
      if (equal_values(b, a)) continue;
      if (k == "/Fields") {
        if (!prefix_of(b, a)) other_ = true;
        level = std::max(level, appended_fields_level(b, a));
      } else if (k == "/SigFlags" || k == "/NeedAppearances" || k == "/DA" || k == "/DR") {
        level = std::max(level, Level::FORM_FILLING);
      } else {
        other_ = true;
      }
    }
    return level;
  }

  // Fields appended to a list: document time-stamps are LTA updates, any
  // other field is form filling (the fields themselves are judged apart).
  Level appended_fields_level(QPDFObjectHandle before, QPDFObjectHandle after) {
    if (!after.isArray()) return Level::FORM_FILLING;
    int from = before.isArray() ? before.getArrayNItems() : 0;
    Level level = Level::NONE;
    for (int i = from; i < after.getArrayNItems(); ++i) {
      QPDFObjectHandle f = after.getArrayItem(i);
      level = std::max(level, f.isDictionary() && of_document_timestamp(f) ? Level::LTA_UPDATES : Level::FORM_FILLING);
    }
    return level == Level::NONE ? Level::FORM_FILLING : level;
  }

  // The references of array `before` start array `after`, in order.
  bool prefix_of(QPDFObjectHandle before, QPDFObjectHandle after) {
    if (before.isNull()) return after.isArray() || after.isNull();
    if (!before.isArray() || !after.isArray()) return false;
    int n = before.getArrayNItems();
    if (n > after.getArrayNItems()) return false;
    for (int i = 0; i < n; ++i) {
      if (!equal_values(before.getArrayItem(i), after.getArrayItem(i))) return false;
    }
    return true;
  }

  bool locked(const std::string& name) const {
    for (const Lock& l : locks_) {
      if (l.covers(name)) return true;
    }
    return false;
  }

  void rule_form() {
    QPDFObjectHandle root = cur_.getRoot();
    QPDFObjectHandle form = root.getKey("/AcroForm");
    if (!form.isDictionary()) {
      if (old_.getRoot().getKey("/AcroForm").isDictionary()) other_ = true;
      return;
    }
    Level form_level = form_dict_level();
    QPDFObjGen form_holder = root.getObjGen();
    if (form.isIndirect()) {
      claim(form.getObjGen(), form_level, root.getObjGen(), false);
      form_holder = form.getObjGen();
    }
    QPDFObjectHandle fields_array = form.getKey("/Fields");
    if (fields_array.isIndirect()) claim(fields_array.getObjGen(), form_level, form_holder, false);
    QPDFObjectHandle dr = form.getKey("/DR");
    if (dr.isDictionary()) claim_region(dr, form_holder, Level::FORM_FILLING);

    std::map<QPDFObjGen, FieldEntry> before = fields_of(old_);
    std::map<QPDFObjGen, FieldEntry> after = fields_of(cur_);
    for (const auto& [og, f] : before) {
      if (!after.count(og)) other_ = true;  // a field was removed
    }
    for (auto [og, f] : after) {
      Level level = field_level(og, f, before);
      QPDFObjectHandle parent = f.dict.getKey("/Parent");
      claim(og, level, parent.isIndirect() ? parent.getObjGen() : form_holder, false);
      if (fields_array.isArray()) allow(og, fields_array.isIndirect() ? fields_array.getObjGen() : form_holder);
      QPDFObjectHandle kids = f.dict.getKey("/Kids");
      if (kids.isIndirect()) claim(kids.getObjGen(), level, og, false);
      if (!f.terminal) continue;
      // The value: a new signature dictionary belongs to this field.
      if (f.value.isIndirect()) {
        QPDFObjGen v = f.value.getObjGen();
        allow(v, og);
        if (!is_old(v)) {
          claim(v, level, og, false);
          for (auto [key, item] : f.value.ditems()) {
            if (key == "/Data" || back_link(key)) continue;  // /Data names the document itself
            if (item.isIndirect()) claim_region(item, v, level);
          }
        }
      }
      // The widgets: the field itself, or its kids without a name.
      std::vector<QPDFObjectHandle> widgets;
      if (is_widget(f.dict)) widgets.push_back(f.dict);
      if (kids.isArray()) {
        for (QPDFObjectHandle k : kids.aitems()) {
          if (k.isDictionary() && !k.hasKey("/T")) widgets.push_back(k);
        }
      }
      Level widget_level = std::max(level, Level::FORM_FILLING);
      if (level == Level::LTA_UPDATES) widget_level = Level::LTA_UPDATES;
      for (QPDFObjectHandle w : widgets) {
        if (!w.isIndirect()) continue;
        QPDFObjGen wog = w.getObjGen();
        if (!(wog == og)) {
          allow(wog, kids.isIndirect() ? kids.getObjGen() : og);
          if (is_touched(wog) && is_old(wog)) {
            if (!only_keys_differ(old_.getObject(wog), w, {"/AP", "/AS", "/MK"})) continue;
          }
          claim(wog, widget_level, og, false);
        }
        QPDFObjectHandle ap = w.getKey("/AP");
        if (ap.isDictionary()) claim_region(ap, wog, widget_level);
      }
    }
  }

  bool only_keys_differ(QPDFObjectHandle before, QPDFObjectHandle after, std::set<std::string> allowed) {
    std::set<std::string> keys = after.getKeys();
    for (const std::string& k : before.getKeys()) keys.insert(k);
    for (const std::string& k : keys) {
      if (!allowed.count(k) && !equal_values(before.getKey(k), after.getKey(k))) return false;
    }
    return true;
  }

  // The level of what happened to one field; OTHER marks what no rule allows.
  Level field_level(QPDFObjGen og, FieldEntry f, const std::map<QPDFObjGen, FieldEntry>& before) {
    bool signature = f.type == "/Sig";
    bool timestamp = signature && f.value.isDictionary() && f.value.getKey("/Type").isNameAndEquals("/DocTimeStamp");
    auto it = before.find(og);
    if (it == before.end()) {
      // A new field: only signature fields (or their new parents) may be added.
      if (f.terminal && !signature) {
        other_ = true;
        return Level::OTHER;
      }
      return timestamp ? Level::LTA_UPDATES : Level::FORM_FILLING;
    }
    if (!is_touched(og)) return Level::NONE;
    FieldEntry old = it->second;
    Level level = Level::NONE;
    std::set<std::string> keys = f.dict.getKeys();
    for (const std::string& k : old.dict.getKeys()) keys.insert(k);
    for (const std::string& k : keys) {
      QPDFObjectHandle b = old.dict.getKey(k), a = f.dict.getKey(k);
      if (equal_values(b, a)) continue;
      if (k == "/V") {
        if (locked(f.name)) {
          other_ = true;
        } else if (signature) {
          // Signing an empty field; changing a signature is never allowed.
          if (!b.isNull() || !a.isIndirect() || is_old(a.getObjGen())) other_ = true;
          level = std::max(level, timestamp ? Level::LTA_UPDATES : Level::FORM_FILLING);
        } else {
          level = std::max(level, Level::FORM_FILLING);
        }
      } else if (k == "/AP" || k == "/AS") {
        level = std::max(level, Level::FORM_FILLING);
      } else if (k == "/Kids") {
        if (!prefix_of(b, a)) other_ = true;
        level = std::max(level, Level::FORM_FILLING);
      } else {
        other_ = true;
      }
    }
    return level;
  }

  Level verdict() {
    Level level = Level::NONE;
    for (QPDFObjGen og : touched_) {
      if (!reachable_.count(og)) continue;  // nothing shows it
      auto c = claims_.find(og);
      if (c == claims_.end()) {
        other_ = true;
        break;
      }
      if (strict_.count(og)) {
        const std::set<QPDFObjGen>& vias = vias_[og];
        for (QPDFObjGen r : referrers_[og]) {
          if (!vias.count(r)) other_ = true;
        }
      }
      level = std::max(level, c->second);
    }
    return other_ ? Level::OTHER : level;
  }

  QPDF& old_;
  QPDF& cur_;
  std::vector<Lock> locks_;
  std::set<QPDFObjGen> touched_, old_objects_, reachable_, strict_;
  std::map<QPDFObjGen, std::set<QPDFObjGen>> referrers_, vias_;
  std::map<QPDFObjGen, Level> claims_;
  bool other_ = false;
};

// The DocMDP permission of a certification signature in the signed
// revision (1 to 3), or none.
std::optional<int> docmdp_permission(QPDF& old) {
  QPDFObjectHandle perms = old.getRoot().getKey("/Perms");
  QPDFObjectHandle sig = perms.isDictionary() ? perms.getKey("/DocMDP") : QPDFObjectHandle::newNull();
  if (!sig.isDictionary()) return std::nullopt;
  QPDFObjectHandle refs = sig.getKey("/Reference");
  if (refs.isArray()) {
    for (QPDFObjectHandle r : refs.aitems()) {
      if (!r.isDictionary() || !r.getKey("/TransformMethod").isNameAndEquals("/DocMDP")) continue;
      QPDFObjectHandle params = r.getKey("/TransformParams");
      QPDFObjectHandle p = params.isDictionary() ? params.getKey("/P") : QPDFObjectHandle::newNull();
      if (p.isInteger() && p.getIntValue() >= 1 && p.getIntValue() <= 3) return static_cast<int>(p.getIntValue());
      return 2;
    }
  }
  return 2;
}

// The field locks of the signatures up to `index`: FieldMDP references of
// their signature dictionaries and /Lock of their fields.
std::vector<Lock> locks_up_to(const std::vector<EmbeddedSignature>& signatures, std::size_t index) {
  std::vector<Lock> locks;
  for (std::size_t i = 0; i <= index && i < signatures.size(); ++i) {
    QPDFObjectHandle sig = signatures[i].sig_dict, field = signatures[i].field;
    if (!sig.isDictionary() || !field.isDictionary()) continue;
    QPDFObjectHandle refs = sig.getKey("/Reference");
    if (refs.isArray()) {
      for (QPDFObjectHandle r : refs.aitems()) {
        if (r.isDictionary() && r.getKey("/TransformMethod").isNameAndEquals("/FieldMDP")) {
          if (auto l = lock_of(r.getKey("/TransformParams"))) locks.push_back(*l);
        }
      }
    }
    if (auto l = lock_of(field.getKey("/Lock"))) locks.push_back(*l);
  }
  return locks;
}

}  // namespace

ModificationAnalysis analyse_modifications(Document& doc, const std::vector<EmbeddedSignature>& signatures,
                                           std::size_t index) {
  ModificationAnalysis out;
  try {
    std::uint64_t end = signatures.at(index).signed_end();
    // The revision the signature covers ends at its last byte (with the
    // end-of-line after "%%EOF" when there is one).
    std::uint64_t revision_end = end;
    for (const XrefSection& s : doc.xref_sections()) {
      if (s.revision_end >= end && s.revision_end - end <= 2) revision_end = s.revision_end;
    }
    QPDF old;
    old.setSuppressWarnings(true);
    old.setAttemptRecovery(false);
    old.processInputSource(std::make_shared<RevisionSource>(doc.file(), revision_end));

    Analysis analysis(old, doc.qpdf());
    out.level = analysis.run(locks_up_to(signatures, index));
    std::optional<int> p = docmdp_permission(old);
    ModificationLevel ceiling = !p         ? ModificationLevel::ANNOTATIONS
                                : *p == 1 ? ModificationLevel::LTA_UPDATES
                                : *p == 2 ? ModificationLevel::FORM_FILLING
                                          : ModificationLevel::ANNOTATIONS;
    out.allowed = out.level <= ceiling;
  } catch (const std::exception&) {
    out.level = ModificationLevel::OTHER;
    out.allowed = false;
  }
  return out;
}

}  // namespace pdfsig
