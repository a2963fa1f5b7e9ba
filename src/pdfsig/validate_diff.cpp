// What the revisions after a signature changed, and whether the document
// allows it. The signed revision is opened as a document of its own (the
// file cut at the revision's end) and compared object by object with the
// whole file; every object written or freed later must be explained by a
// rule, else the change counts as OTHER. A revision is compared once, for
// every signature that ends there; field locks and the certification
// level are applied to each signature afterwards.
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "log/log.h"
#include "pdfsig/validate.h"

namespace pdfsig {
namespace {

using Level = ModificationLevel;

constexpr int MAX_DIRECT_DEPTH = 100;
constexpr std::size_t MAX_OBJECTS = 2'000'000;
constexpr std::size_t MAX_REASONS = 20;  // debug records of one comparison
constexpr std::string_view LOGGER = "pdfsig";
const QPDFObjGen TRAILER(0, 0);

struct AnalysisError : std::runtime_error {
  using std::runtime_error::runtime_error;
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
// new role. (Walking a document, an object's own /Parent is followed all the
// same: see `walk`.)
bool back_link(const std::string& key) { return key == "/P" || key == "/Parent"; }

std::string describe(QPDFObjGen og) {
  if (og == TRAILER) return "the trailer";
  return "object " + std::to_string(og.getObj()) + " " + std::to_string(og.getGen());
}

bool is_widget(QPDFObjectHandle a) { return a.isDictionary() && a.getKey("/Subtype").isNameAndEquals("/Widget"); }

// The widget (or field) of a document time-stamp: its own value, or its field's.
bool of_document_timestamp(QPDFObjectHandle w) {
  QPDFObjectHandle v = w.getKey("/V");
  if (!v.isDictionary()) {
    QPDFObjectHandle parent = w.getKey("/Parent");
    v = parent.isDictionary() ? parent.getKey("/V") : QPDFObjectHandle::newNull();
  }
  return v.isDictionary() && is_document_timestamp(v);
}

// The items of an array, or the one value that stands for a list of one.
std::vector<QPDFObjectHandle> as_list(QPDFObjectHandle v) {
  if (v.isArray()) return v.getArrayAsVector();
  if (v.isNull()) return {};
  return {v};
}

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

// Who references whom in one document, walked from the trailer's /Root and
// /Info; references from its other keys are recorded but not followed
// (nothing shows what only they name). With `paths`, each object keeps the
// first way it was reached, for messages.
struct Graph {
  std::set<QPDFObjGen> reachable;
  std::map<QPDFObjGen, std::set<QPDFObjGen>> referrers;
  std::map<QPDFObjGen, std::pair<QPDFObjGen, std::string>> reached_from;

  const std::set<QPDFObjGen>& referrers_of(QPDFObjGen og) const {
    static const std::set<QPDFObjGen> none;
    auto it = referrers.find(og);
    return it == referrers.end() ? none : it->second;
  }

  std::string path_of(QPDFObjGen og) const {
    std::string path;
    std::set<QPDFObjGen> seen;
    while (!(og == TRAILER)) {
      auto it = reached_from.find(og);
      if (it == reached_from.end() || !seen.insert(og).second) return describe(og) + path;
      path = it->second.second + path;
      og = it->second.first;
    }
    return path;
  }
};

// The references held by `h` (its dictionary for a stream), each with the
// keys that lead to it when `paths` is set.
void scan_refs(QPDFObjectHandle h, bool paths, std::vector<std::pair<QPDFObjGen, std::string>>& out) {
  struct Item {
    QPDFObjectHandle o;
    int depth;
    std::string where;
  };
  std::vector<Item> stack{{h.isStream() ? h.getDict() : h, 0, ""}};
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    if (it.depth > MAX_DIRECT_DEPTH) throw AnalysisError("objects nested too deeply");
    auto visit = [&](QPDFObjectHandle item, std::string where) {
      if (item.isIndirect()) {
        out.emplace_back(item.getObjGen(), std::move(where));
      } else {
        stack.push_back({item, it.depth + 1, std::move(where)});
      }
    };
    if (it.o.isArray()) {
      int i = 0;
      for (QPDFObjectHandle item : it.o.aitems()) {
        visit(item, paths ? it.where + "[" + std::to_string(i) + "]" : std::string());
        ++i;
      }
    } else if (it.o.isDictionary()) {
      for (auto [key, item] : it.o.ditems()) {
        if (back_link(key)) continue;
        visit(item, paths ? it.where + key : std::string());
      }
    }
  }
}

Graph walk(QPDF& q, bool paths, const ObjectGuard& guard) {
  Graph g;
  std::deque<QPDFObjGen> queue;
  QPDFObjectHandle trailer = q.getTrailer();
  std::vector<std::pair<QPDFObjGen, std::string>> refs;
  scan_refs(trailer, true, refs);
  for (auto& [r, where] : refs) {
    g.referrers[r].insert(TRAILER);
    if (where != "/Root" && where != "/Info") continue;
    if (g.reachable.insert(r).second) {
      queue.push_back(r);
      if (paths) g.reached_from[r] = {TRAILER, where};
    }
  }
  while (!queue.empty()) {
    QPDFObjGen og = queue.front();
    queue.pop_front();
    refs.clear();
    if (guard.refused(og)) continue;  // not read: what it refers to is not reached through it
    QPDFObjectHandle o = q.getObject(og);
    scan_refs(o, paths, refs);
    // What an object inherits comes through its /Parent: a page's
    // resources, boxes and rotation, a field's type, value and appearance
    // settings. Viewers find them by climbing, whatever the way down says.
    if (o.isDictionary()) {
      QPDFObjectHandle parent = o.getKey("/Parent");
      if (parent.isIndirect()) refs.emplace_back(parent.getObjGen(), paths ? "/Parent" : "");
    }
    for (auto& [r, where] : refs) {
      g.referrers[r].insert(og);
      if (g.reachable.insert(r).second) {
        if (g.reachable.size() > MAX_OBJECTS) throw AnalysisError("too many objects");
        queue.push_back(r);
        if (paths) g.reached_from[r] = {og, std::move(where)};
      }
    }
  }
  return g;
}

// A number tree's entries (a structure's parent tree).
void number_tree(QPDFObjectHandle node, std::map<long long, QPDFObjectHandle>& out, std::set<QPDFObjGen>& nodes, int depth) {
  if (depth > MAX_DIRECT_DEPTH) throw AnalysisError("number tree nested too deeply");
  if (!node.isDictionary()) return;
  if (node.isIndirect() && !nodes.insert(node.getObjGen()).second) throw AnalysisError("loop in a number tree");
  QPDFObjectHandle nums = node.getKey("/Nums");
  if (nums.isArray()) {
    if (nums.isIndirect()) nodes.insert(nums.getObjGen());
    int n = nums.getArrayNItems();
    for (int i = 0; i + 1 < n; i += 2) {
      QPDFObjectHandle k = nums.getArrayItem(i);
      if (k.isInteger()) out[k.getIntValue()] = nums.getArrayItem(i + 1);
    }
  }
  QPDFObjectHandle kids = node.getKey("/Kids");
  if (kids.isArray()) {
    if (kids.isIndirect()) nodes.insert(kids.getObjGen());
    for (QPDFObjectHandle k : kids.aitems()) number_tree(k, out, nodes, depth + 1);
  }
}

// What no rule explains, in the order found: the verdict is OTHER if
// anything is, and the first MAX_REASONS are kept for the debug records.
class Findings {
 public:
  void other(QPDFObjGen og, const std::string& where, const std::string& rule) {
    other_ = true;
    if (reasons_.size() < MAX_REASONS) {
      reasons_.push_back(describe(og) + (where.empty() ? "" : ", " + where) + ": " + rule);
    }
  }
  bool any() const { return other_; }
  const std::vector<std::string>& reasons() const { return reasons_; }

 private:
  std::vector<std::string> reasons_;
  bool other_ = false;
};

// The signed revision and the whole file read side by side: which objects
// the later revisions wrote anew or freed, and who references whom in
// each. Reading notes in `findings` a definition that reads as null where
// the signed revision had a value.
class Revisions {
 public:
  Revisions(QPDF& old, QPDF& cur, Document& doc, bool paths, Findings& findings)
      : old_(old), cur_(cur), paths_(paths), findings_(findings), old_guard_(old, doc), cur_guard_(cur, doc) {
    find_touched();
    // The fields first: a signature value the guard refuses is then left
    // unread by the walk too.
    cur_fields_ = form_fields(cur_, nullptr, &cur_guard_);
    graph_ = walk(cur_, paths_, cur_guard_);
  }
  // The form's fields of `q` (one of the two), read past the guard once.
  const std::vector<FormField>& fields(QPDF& q) {
    if (&q != &old_) return cur_fields_;
    if (!old_fields_) old_fields_ = form_fields(old_, nullptr, &old_guard_);
    return *old_fields_;
  }

  QPDF& old() const { return old_; }
  QPDF& cur() const { return cur_; }
  // Written or freed after the signed revision, and not merely rewritten.
  const std::set<QPDFObjGen>& touched() const { return touched_; }
  bool is_touched(QPDFObjGen og) const { return touched_.count(og) != 0; }
  // Defined in the signed revision.
  bool is_old(QPDFObjGen og) const { return old_objects_.count(og) != 0; }
  bool is_freed(QPDFObjGen og) const { return !cur_table_.count(og); }
  const std::map<QPDFObjGen, QPDFXRefEntry>& cur_table() const { return cur_table_; }
  // The whole file's references.
  const Graph& graph() const { return graph_; }
  // The signed revision's references, walked when first asked for.
  const Graph& old_graph() {
    if (!old_graph_) {
      fields(old_);
      old_graph_ = walk(old_, false, old_guard_);
    }
    return *old_graph_;
  }
  // How the whole file reaches `og`, for messages (empty without paths).
  std::string path_of(QPDFObjGen og) const { return paths_ ? graph_.path_of(og) : std::string(); }

 private:
  void find_touched() {
    old_table_ = old_.getXRefTable();
    cur_table_ = cur_.getXRefTable();
    for (const auto& [og, entry] : old_table_) old_objects_.insert(og);
    for (const auto& [og, entry] : cur_table_) {
      auto it = old_table_.find(og);
      bool same = it != old_table_.end() && same_entry(entry, it->second);
      if (same && entry.getType() == 2) {
        // In an object stream: the same place only if the stream itself is unchanged.
        QPDFObjGen stream(entry.getObjStreamNumber(), 0);
        auto so = old_table_.find(stream), sc = cur_table_.find(stream);
        same = so != old_table_.end() && sc != cur_table_.end() && same_entry(so->second, sc->second);
      }
      if (!same) touched_.insert(og);
    }
    for (const auto& [og, entry] : old_table_) {
      if (!cur_table_.count(og)) touched_.insert(og);  // freed later
    }
    // Every later definition is read (so that one that does not parse shows
    // in the document's warnings); one rewritten without a change is no
    // change, and one that reads as null where the signed revision had a
    // value is a change no rule explains.
    for (auto it = touched_.begin(); it != touched_.end();) {
      if (!cur_table_.count(*it)) {
        ++it;
        continue;
      }
      // A later definition qpdf would hold in hundreds of MB is not compared.
      if (std::optional<std::string> why = cur_guard_.refuse(*it)) throw PdfError(describe(*it) + ": " + *why);
      if (is_old(*it)) {
        if (std::optional<std::string> why = old_guard_.refuse(*it)) throw PdfError(describe(*it) + ": " + *why);
      }
      QPDFObjectHandle now = cur_.getObject(*it);
      bool null_now = now.isNull();
      if (is_old(*it)) {
        QPDFObjectHandle before = old_.getObject(*it);
        if (null_now && !before.isNull()) {
          findings_.other(*it, "", "reads as null where the signed revision had a value");
        } else if (equal(before, now, 0, true)) {
          it = touched_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }

  QPDF& old_;
  QPDF& cur_;
  bool paths_;
  Findings& findings_;
  ObjectGuard old_guard_, cur_guard_;
  std::vector<FormField> cur_fields_;
  std::optional<std::vector<FormField>> old_fields_;
  std::map<QPDFObjGen, QPDFXRefEntry> old_table_, cur_table_;
  std::set<QPDFObjGen> touched_, old_objects_;
  Graph graph_;
  std::optional<Graph> old_graph_;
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

// The rules that explain changes: each claims the objects a kind of
// allowed change writes, at that change's level; the verdict is the
// highest level claimed, or OTHER when a touched object that the document
// shows is claimed by no rule or shared outside its claimed region.
class Rules {
 public:
  // `docmdp`: the permission of a certification signature in the signed revision.
  Rules(Revisions& revisions, Findings& findings, std::optional<int> docmdp)
      : rev_(revisions), findings_(findings), old_(revisions.old()), cur_(revisions.cur()), docmdp_(docmdp) {}

  Level run() {
    rule_freed();
    rule_trailer();
    rule_info();
    rule_catalog();
    rule_dss();
    rule_pages();
    rule_structure();
    rule_form();
    return verdict();
  }

  // Names of the fields that existed before and whose value or appearance changed.
  const std::set<std::string>& changed_fields() const { return changed_fields_; }

 private:
  void other(QPDFObjGen og, const std::string& where, const std::string& rule) { findings_.other(og, where, rule); }
  bool is_touched(QPDFObjGen og) const { return rev_.is_touched(og); }
  bool is_old(QPDFObjGen og) const { return rev_.is_old(og); }
  std::string path_of(QPDFObjGen og) const { return rev_.path_of(og); }

  // A freed object that something unchanged still names leaves that
  // reference dangling (qpdf shows it as null, a reader may show nothing),
  // unless nothing shows what names it any longer.
  void rule_freed() {
    for (QPDFObjGen og : rev_.touched()) {
      if (!rev_.is_freed(og)) continue;
      for (QPDFObjGen r : rev_.old_graph().referrers_of(og)) {
        if (r == TRAILER || (!is_touched(r) && rev_.graph().reachable.count(r))) {
          other(og, "", "freed, but " + describe(r) + " still names it");
        }
      }
    }
  }

  // ---- claims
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
    std::vector<std::pair<QPDFObjGen, std::string>> refs;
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
      refs.clear();
      scan_refs(o, false, refs);
      for (auto& [r, where] : refs) {
        QPDFObjectHandle target = cur_.getObject(r);
        if (target.isDictionary() && target.getKey("/Type").isNameAndEquals("/Page")) continue;
        stack.push_back({target, from});
      }
    }
  }

  // ---- rules
  void rule_trailer() {
    // Another encryption would change how every string and stream reads.
    if (!equal_values(old_.getTrailer().getKey("/Encrypt"), cur_.getTrailer().getKey("/Encrypt"))) {
      other(TRAILER, "/Encrypt", "the encryption changed");
    }
  }

  void rule_info() {
    QPDFObjectHandle info = cur_.getTrailer().getKey("/Info");
    if (info.isIndirect()) claim_region(info, TRAILER, Level::LTA_UPDATES);
  }

  void rule_catalog() {
    QPDFObjectHandle cur_root = cur_.getRoot();
    QPDFObjectHandle old_root = old_.getRoot();
    QPDFObjGen og = cur_root.getObjGen();
    // A writer may put the updated catalog into a new object.
    bool replaced = !(old_root.getObjGen() == og);
    if (replaced && is_old(og)) other(TRAILER, "/Root", "the catalog was replaced by an object of the signed revision");
    Level level = Level::NONE;
    if (replaced || is_touched(og)) {
      std::set<std::string> keys = cur_root.getKeys();
      for (const std::string& k : old_root.getKeys()) keys.insert(k);
      for (const std::string& k : keys) {
        if (equal_values(old_root.getKey(k), cur_root.getKey(k))) continue;
        if (k == "/DSS" || k == "/Extensions" || k == "/Metadata" || k == "/MarkInfo" || k == "/Version") {
          level = std::max(level, Level::LTA_UPDATES);
        } else if (k == "/AcroForm") {
          level = std::max(level, form_dict_level());
        } else {
          other(og, "/Root" + k, "catalog entry changed");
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
      // A stream with what its dictionary names (a /Length of its own).
      for (QPDFObjectHandle item : array.aitems()) {
        if (item.isIndirect() && item.isStream()) claim_region(item, from, Level::LTA_UPDATES);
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
      if (ts.isIndirect() && ts.isStream()) claim_region(ts, entry_holder, Level::LTA_UPDATES);
    }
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
        if (is_touched(og) && is_old(og)) pages_node(node);
        if (kids.isArray()) {
          for (QPDFObjectHandle k : kids.aitems()) stack.push_back({k, kids.isIndirect() ? kids.getObjGen() : og});
        }
        continue;
      }
      page(node);
    }
  }

  // An inner node of the page tree may carry marks of the tools that wrote
  // the file (iText's /ITXT): keys the standard does not give such a node,
  // which nothing reads. Its own keys and the attributes that pages
  // inherit from it may not change.
  void pages_node(QPDFObjectHandle node) {
    static const std::set<std::string> read{"/Type", "/Parent", "/Kids", "/Count", "/Resources", "/MediaBox", "/CropBox", "/Rotate"};
    QPDFObjGen og = node.getObjGen();
    QPDFObjectHandle before = old_.getObject(og);
    if (!before.isDictionary()) return;
    std::set<std::string> keys = node.getKeys();
    for (const std::string& k : before.getKeys()) keys.insert(k);
    for (const std::string& k : keys) {
      QPDFObjectHandle b = before.getKey(k), a = node.getKey(k);
      if (equal_values(b, a)) continue;
      if (read.count(k) || a.isIndirect()) return;  // unexplained: the verdict sees it
    }
    claim(og, Level::LTA_UPDATES, og, false);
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
        other(og, path_of(og), "a page was added");
      } else {
        bool widget_added = false;
        level = annots_level(og, old_page.getKey("/Annots"), annots, widget_added);
        std::set<std::string> keys = cur_page.getKeys();
        for (const std::string& k : old_page.getKeys()) keys.insert(k);
        for (const std::string& k : keys) {
          QPDFObjectHandle b = old_page.getKey(k), a = cur_page.getKey(k);
          if (k == "/Annots" || equal_values(b, a)) continue;
          // A widget brings the page a tab order, or its key into the
          // structure's parent tree, when the page had none: neither
          // changes what the page shows.
          if (widget_added && b.isNull() &&
              ((k == "/Tabs" && a.isName()) || (k == "/StructParents" && a.isInteger()))) {
            continue;
          }
          other(og, k, "page entry changed");
        }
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

  // Whether a widget may show anything on screen or on paper: one whose
  // rectangle is not empty and that is not hidden (/F Hidden, or NoView
  // without Print). Without an appearance of its own it may still show
  // what a viewer draws for it: MuPDF marks the rectangle of a signature
  // it takes for unsigned (a document time-stamp among them), poppler
  // fills it with the colours of /MK.
  static bool draws(QPDFObjectHandle w) {
    QPDFObjectHandle f = w.getKey("/F");
    long long flags = f.isInteger() ? f.getIntValue() : 0;
    if ((flags & 2) || ((flags & 32) && !(flags & 4))) return false;
    QPDFObjectHandle rect = w.getKey("/Rect");
    if (!rect.isArray() || rect.getArrayNItems() != 4) return true;
    std::vector<QPDFObjectHandle> v = rect.getArrayAsVector();
    return !std::all_of(v.begin(), v.end(), is_number) ||
           (v[0].getNumericValue() != v[2].getNumericValue() && v[1].getNumericValue() != v[3].getNumericValue());
  }

  // Whether any widget of a field (the field itself, or its kids without a
  // name) draws.
  static bool widgets_draw(QPDFObjectHandle field) {
    if (is_widget(field)) return draws(field);
    for (QPDFObjectHandle k : as_list(field.getKey("/Kids"))) {
      if (is_widget(k) && !k.hasKey("/T") && draws(k)) return true;
    }
    return false;
  }

  Level annots_level(QPDFObjGen page, QPDFObjectHandle old_annots, QPDFObjectHandle cur_annots, bool& widget_added) {
    std::vector<QPDFObjectHandle> before = old_annots.isArray() ? old_annots.getArrayAsVector() : std::vector<QPDFObjectHandle>{};
    std::vector<QPDFObjectHandle> after = cur_annots.isArray() ? cur_annots.getArrayAsVector() : std::vector<QPDFObjectHandle>{};
    auto ids = [&](const std::vector<QPDFObjectHandle>& list) {
      std::vector<QPDFObjGen> out;
      for (QPDFObjectHandle a : list) {
        if (!a.isIndirect()) {
          other(page, "/Annots", "annotations written in place cannot be told apart");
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
      if (is_widget(added)) {
        widget_added = true;
        // A certification that allows no more than form filling allows new
        // signatures and time-stamps only where they draw nothing.
        if (docmdp_ && *docmdp_ <= 2 && draws(added)) {
          other(og, "widget on " + describe(page),
                "a new widget draws something, under a certification with /P " + std::to_string(*docmdp_));
        }
      }
      // A time-stamp is validation data only where its widget draws nothing.
      level = std::max(level, !is_widget(added)                               ? Level::ANNOTATIONS
                              : of_document_timestamp(added) && !draws(added) ? Level::LTA_UPDATES
                                                                              : Level::FORM_FILLING);
    }
    for (QPDFObjGen og : b) {
      if (as.count(og)) continue;
      if (is_widget(old_.getObject(og))) {
        other(page, "/Annots", "the widget " + describe(og) + " was removed");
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

  // ---- the structure tree of a tagged document
  // A tool that tags what it adds puts one structure element for each new
  // widget or annotation under an existing element and enters it in the
  // parent tree; one that removes an annotation takes its element out of
  // its parent and of the parent tree. Nothing else of the tree may change.
  static bool is_structure_element(QPDFObjectHandle e) {
    return e.isDictionary() && !e.getKey("/Type").isNameAndEquals("/OBJR") && !e.getKey("/Type").isNameAndEquals("/MCR") &&
           (e.getKey("/S").isName() || e.getKey("/Type").isNameAndEquals("/StructElem"));
  }
  static bool is_annotation(QPDFObjectHandle a) {
    return a.isDictionary() && a.getKey("/Subtype").isName() && a.getKey("/Rect").isArray();
  }

  // A new element fit to mark widgets or annotations: plain keys, its
  // parent, and object references to them as its content. Its level is
  // that of what it marks.
  std::optional<Level> tags_annotations(QPDFObjectHandle e, QPDFObjGen parent) {
    static const std::set<std::string> allowed{"/Type", "/S", "/P", "/Pg", "/K", "/Alt", "/T", "/Lang", "/ID"};
    for (const std::string& k : e.getKeys()) {
      if (!allowed.count(k)) return std::nullopt;
    }
    QPDFObjectHandle p = e.getKey("/P");
    if (!e.getKey("/S").isName() || !p.isIndirect() || !(p.getObjGen() == parent)) return std::nullopt;
    std::vector<QPDFObjectHandle> kids = as_list(e.getKey("/K"));
    if (kids.empty()) return std::nullopt;
    Level level = Level::FORM_FILLING;
    for (QPDFObjectHandle k : kids) {
      if (!k.isDictionary() || !k.getKey("/Type").isNameAndEquals("/OBJR")) return std::nullopt;
      QPDFObjectHandle obj = k.getKey("/Obj");
      if (!is_annotation(obj)) return std::nullopt;
      if (!is_widget(obj)) level = Level::ANNOTATIONS;
      if (k.isIndirect() && is_old(k.getObjGen())) return std::nullopt;
    }
    for (QPDFObjectHandle k : kids) {
      if (k.isIndirect()) claim(k.getObjGen(), level, e.getObjGen(), false);
    }
    return level;
  }

  // Annotations (not widgets) on the pages of the signed revision that no
  // page shows any longer.
  const std::set<QPDFObjGen>& removed_annotations() {
    if (!removed_annotations_) {
      std::set<QPDFObjGen> before = annotations_on_pages(old_), after = annotations_on_pages(cur_);
      removed_annotations_.emplace();
      for (QPDFObjGen og : before) {
        if (!after.count(og) && !is_widget(old_.getObject(og))) removed_annotations_->insert(og);
      }
    }
    return *removed_annotations_;
  }
  static std::set<QPDFObjGen> annotations_on_pages(QPDF& q) {
    std::set<QPDFObjGen> out, seen;
    std::vector<QPDFObjectHandle> stack{q.getRoot().getKey("/Pages")};
    while (!stack.empty()) {
      QPDFObjectHandle node = stack.back();
      stack.pop_back();
      if (!node.isDictionary() || (node.isIndirect() && !seen.insert(node.getObjGen()).second)) continue;
      if (seen.size() > MAX_OBJECTS) throw AnalysisError("too many pages");
      QPDFObjectHandle kids = node.getKey("/Kids");
      if (kids.isArray()) {
        for (QPDFObjectHandle k : kids.aitems()) stack.push_back(k);
        continue;
      }
      for (QPDFObjectHandle a : as_list(node.getKey("/Annots"))) {
        if (a.isIndirect()) out.insert(a.getObjGen());
      }
    }
    return out;
  }

  // An item of an element's kids in the signed revision that may go with
  // an annotation removed from its page: a reference to it, or an element
  // (gone from the tree) that marks only such annotations.
  bool goes_with_removed_annotation(QPDFObjectHandle item, const std::set<QPDFObjGen>& tree) {
    auto objr_of_removed = [&](QPDFObjectHandle k) {
      if (!k.isDictionary() || !k.getKey("/Type").isNameAndEquals("/OBJR")) return false;
      QPDFObjectHandle obj = k.getKey("/Obj");
      return obj.isIndirect() && removed_annotations().count(obj.getObjGen()) != 0;
    };
    if (item.isDictionary() && item.getKey("/Type").isNameAndEquals("/OBJR")) return objr_of_removed(item);
    if (!item.isIndirect() || tree.count(item.getObjGen()) || !is_structure_element(item)) return false;
    std::vector<QPDFObjectHandle> kids = as_list(item.getKey("/K"));
    return !kids.empty() && std::all_of(kids.begin(), kids.end(), objr_of_removed);
  }

  // How the kids of an element changed: those of the signed revision kept
  // in order but for the ones that go with a removed annotation, new
  // elements after them. ANNOTATIONS when some went, FORM_FILLING when it
  // only grew; none when anything else changed.
  std::optional<Level> kids_changed(QPDFObjectHandle before, QPDFObjectHandle after, const std::set<QPDFObjGen>& tree) {
    std::vector<QPDFObjectHandle> bk = as_list(before), ak = as_list(after);
    Level level = Level::FORM_FILLING;
    std::size_t j = 0;
    for (QPDFObjectHandle b : bk) {
      if (j < ak.size() && equal_values(b, ak[j])) {
        ++j;
      } else if (goes_with_removed_annotation(b, tree)) {
        level = Level::ANNOTATIONS;
      } else {
        return std::nullopt;
      }
    }
    for (; j < ak.size(); ++j) {
      if (!ak[j].isIndirect() || is_old(ak[j].getObjGen()) || !is_structure_element(ak[j])) return std::nullopt;
    }
    return level;
  }

  void rule_structure() {
    QPDFObjectHandle root = cur_.getRoot();
    QPDFObjectHandle tree = root.getKey("/StructTreeRoot");
    QPDFObjectHandle old_tree = old_.getRoot().getKey("/StructTreeRoot");
    if (!tree.isIndirect() || !tree.isDictionary() || !old_tree.isIndirect() || !(old_tree.getObjGen() == tree.getObjGen())) {
      return;  // a tree added, removed or replaced: the catalog's rule judges it
    }
    QPDFObjGen tog = tree.getObjGen();
    std::set<QPDFObjGen> added;  // new elements that mark widgets or annotations

    // The elements, from the root down; those of the signed revision that
    // changed are judged once the whole tree is known.
    std::vector<std::pair<QPDFObjectHandle, QPDFObjGen>> stack{{tree, root.getObjGen()}};
    std::set<QPDFObjGen> seen;
    std::vector<std::pair<QPDFObjectHandle, QPDFObjGen>> changed;
    while (!stack.empty()) {
      auto [e, parent] = stack.back();
      stack.pop_back();
      if (!e.isIndirect()) {
        for (QPDFObjectHandle k : as_list(e.getKey("/K"))) {
          if (is_structure_element(k)) stack.push_back({k, parent});
        }
        continue;
      }
      QPDFObjGen og = e.getObjGen();
      if (!seen.insert(og).second) continue;
      if (seen.size() > MAX_OBJECTS) throw AnalysisError("too many structure elements");
      if (!is_old(og)) {
        if (og == tog) continue;
        std::optional<Level> level = tags_annotations(e, parent);
        if (!level) continue;  // unexplained: the verdict sees it
        added.insert(og);
        claim(og, *level, parent, false);
        continue;
      }
      if (is_touched(og)) changed.emplace_back(e, parent);
      for (QPDFObjectHandle k : as_list(e.getKey("/K"))) {
        if (is_structure_element(k)) stack.push_back({k, og});
      }
    }
    for (auto& [e, parent] : changed) {
      QPDFObjGen og = e.getObjGen();
      QPDFObjectHandle before = old_.getObject(og);
      Level level = Level::FORM_FILLING;
      std::set<std::string> keys = e.getKeys();
      for (const std::string& k : before.getKeys()) keys.insert(k);
      for (const std::string& k : keys) {
        QPDFObjectHandle b = before.getKey(k), a = e.getKey(k);
        if (equal_values(b, a)) continue;
        if (k == "/K") {
          std::optional<Level> kids = kids_changed(b, a, seen);
          if (kids) {
            level = std::max(level, *kids);
          } else {
            other(og, "/K",
                  "structure element's kids changed, not only grown by new elements or by removed annotations");
          }
        } else if (og == tog && (k == "/ParentTree" ||  // judged below, entry by entry
                                 (k == "/ParentTreeNextKey" && a.isInteger() &&
                                  (!b.isInteger() || b.getIntValue() <= a.getIntValue())))) {
        } else {
          other(og, k, "structure tree entry changed");
          level = Level::OTHER;
        }
      }
      claim(og, level, parent, false);
    }

    // The parent tree keeps every entry it had but those of removed
    // annotations, and new entries name new elements.
    QPDFObjectHandle cur_parents = tree.getKey("/ParentTree"), old_parents = old_tree.getKey("/ParentTree");
    std::map<long long, QPDFObjectHandle> before, after;
    std::set<QPDFObjGen> old_nodes, nodes;
    number_tree(old_parents, before, old_nodes, 0);
    number_tree(cur_parents, after, nodes, 0);
    bool changed_tree = !equal_values(old_parents, cur_parents);
    for (QPDFObjGen n : nodes) changed_tree = changed_tree || is_touched(n);
    if (!changed_tree) return;
    auto same_entry_value = [&](QPDFObjectHandle b, QPDFObjectHandle a) {
      if (equal_values(b, a)) return true;
      // The same list of elements, written anew.
      return a.isIndirect() && !is_old(a.getObjGen()) && b.isArray() && a.isArray() && equal(b, a, 0, true);
    };
    QPDFObjGen parents_og = cur_parents.isIndirect() ? cur_parents.getObjGen() : tog;
    Level level = Level::FORM_FILLING;
    for (const auto& [key, value] : before) {
      auto it = after.find(key);
      if (it != after.end() && same_entry_value(value, it->second)) continue;
      if ((it == after.end() || it->second.isNull()) && goes_with_removed_annotation(value, seen)) {
        level = Level::ANNOTATIONS;
        continue;
      }
      other(parents_og, "/ParentTree " + std::to_string(key), "parent tree entry changed");
    }
    for (auto [key, value] : after) {
      if (before.count(key)) continue;
      bool ok = value.isIndirect() && added.count(value.getObjGen());
      if (!ok && value.isArray()) {
        ok = value.getArrayNItems() > 0;
        for (QPDFObjectHandle v : value.aitems()) ok = ok && v.isIndirect() && added.count(v.getObjGen());
      }
      if (!ok)
        other(parents_og, "/ParentTree " + std::to_string(key),
              "parent tree entry added for something else than a new annotation's element");
    }
    for (QPDFObjGen n : nodes) claim(n, level, tog, false);
    for (auto [key, value] : after) {
      if (value.isIndirect() && value.isArray()) claim(value.getObjGen(), level, tog, false);
    }
  }

  // ---- the form
  struct FieldEntry {
    std::string name;
    QPDFObjectHandle dict;
    std::optional<std::string> type;
    QPDFObjectHandle value;
    bool terminal;
  };
  std::map<QPDFObjGen, FieldEntry> fields_of(QPDF& q) {
    std::map<QPDFObjGen, FieldEntry> out;
    for (const FormField& f : rev_.fields(q)) {
      if (!f.dict.isIndirect()) continue;
      out[f.dict.getObjGen()] = FieldEntry{f.name, f.dict, f.type, f.value, f.terminal};
    }
    return out;
  }

  Level form_dict_level() {
    if (form_level_) return *form_level_;
    QPDFObjectHandle before = old_.getRoot().getKey("/AcroForm");
    QPDFObjectHandle after = cur_.getRoot().getKey("/AcroForm");
    QPDFObjGen holder = after.isIndirect() ? after.getObjGen() : cur_.getRoot().getObjGen();
    Level level = Level::NONE;
    if (!after.isDictionary()) {
      if (before.isDictionary()) {
        other(holder, "/AcroForm", "the form was removed");
        level = Level::OTHER;
      }
      form_level_ = level;
      return level;
    }
    if (!before.isDictionary()) before = QPDFObjectHandle::newDictionary();
    std::set<std::string> keys = after.getKeys();
    for (const std::string& k : before.getKeys()) keys.insert(k);
    for (const std::string& k : keys) {
      QPDFObjectHandle b = before.getKey(k), a = after.getKey(k);
      if (equal_values(b, a)) continue;
      if (k == "/Fields") {
        if (!kept_in_order(b, a)) other(holder, "/Fields", "fields of the signed revision removed or reordered");
        level = std::max(level, added_fields_level(b, a));
      } else if (k == "/NeedAppearances" && a.isBool() && a.getBoolValue() && !(b.isBool() && b.getBoolValue())) {
        // Viewers then draw every field anew from its value, not from the
        // appearance that was signed.
        other(holder, k, "set: viewers draw the fields anew instead of their signed appearances");
      } else if (k == "/SigFlags" || k == "/NeedAppearances" || k == "/DR") {  // /DR: see rule_form
        level = std::max(level, Level::FORM_FILLING);
      } else {
        other(holder, k, "form entry changed");
      }
    }
    form_level_ = level;
    return level;
  }

  // Fields added to a list, anywhere in it: document time-stamps that draw
  // nothing are LTA updates, any other field is form filling (the fields
  // themselves are judged apart).
  Level added_fields_level(QPDFObjectHandle before, QPDFObjectHandle after) {
    if (!after.isArray()) return Level::FORM_FILLING;
    std::set<QPDFObjGen> had;
    for (QPDFObjectHandle f : as_list(before)) {
      if (f.isIndirect()) had.insert(f.getObjGen());
    }
    Level level = Level::NONE;
    for (QPDFObjectHandle f : after.aitems()) {
      if (f.isIndirect() && had.count(f.getObjGen())) continue;
      bool stamp = f.isDictionary() && of_document_timestamp(f) && !widgets_draw(f);
      level = std::max(level, stamp ? Level::LTA_UPDATES : Level::FORM_FILLING);
    }
    return level == Level::NONE ? Level::FORM_FILLING : level;
  }

  // The items of array `before` appear in array `after`, in the same order
  // (others may come between them).
  bool kept_in_order(QPDFObjectHandle before, QPDFObjectHandle after) {
    if (before.isNull()) return after.isArray() || after.isNull();
    if (!before.isArray() || !after.isArray()) return false;
    int n = before.getArrayNItems(), m = after.getArrayNItems();
    int j = 0;
    for (int i = 0; i < n; ++i) {
      while (j < m && !equal_values(before.getArrayItem(i), after.getArrayItem(j))) ++j;
      if (j == m) return false;
      ++j;
    }
    return true;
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

  void rule_form() {
    QPDFObjectHandle root = cur_.getRoot();
    QPDFObjectHandle form = root.getKey("/AcroForm");
    if (!form.isDictionary()) {
      form_dict_level();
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
    QPDFObjectHandle old_form = old_.getRoot().getKey("/AcroForm");
    if (old_form.isDictionary()) resources_only_grow(form_holder, old_form.getKey("/DR"), dr);

    std::map<QPDFObjGen, FieldEntry> before = fields_of(old_);
    std::map<QPDFObjGen, FieldEntry> after = fields_of(cur_);
    for (const auto& [og, f] : before) {
      if (!after.count(og)) other(og, "field " + f.name, "a field was removed");
    }
    for (auto& [og, f] : after) field(og, f, before, fields_array, form_holder);
  }

  void field(QPDFObjGen og, FieldEntry f, const std::map<QPDFObjGen, FieldEntry>& before,
             QPDFObjectHandle fields_array, QPDFObjGen form_holder) {
    auto it = before.find(og);
    std::optional<FieldEntry> old;
    if (it != before.end()) old = it->second;
    bool signature = f.type == "/Sig";
    // Signed by a later revision: an empty signature field that got a new value.
    bool signed_now = signature && f.value.isIndirect() && !is_old(f.value.getObjGen()) &&
                      (!old || old->value.isNull());
    Level level = field_level(og, f, old, signed_now);
    QPDFObjectHandle parent = f.dict.getKey("/Parent");
    claim(og, level, parent.isIndirect() ? parent.getObjGen() : form_holder, false);
    if (fields_array.isArray()) allow(og, fields_array.isIndirect() ? fields_array.getObjGen() : form_holder);
    QPDFObjectHandle kids = f.dict.getKey("/Kids");
    if (kids.isIndirect()) claim(kids.getObjGen(), level, og, false);
    if (!f.terminal) return;

    // The value: a new signature dictionary belongs to this field, when it
    // signs the revision that adds it.
    if (f.value.isIndirect()) {
      QPDFObjGen v = f.value.getObjGen();
      allow(v, og);
      if (!is_old(v)) {
        claim(v, level, og, false);
        for (auto [key, item] : f.value.ditems()) {
          if (key == "/Data" || back_link(key)) continue;  // /Data names the document itself
          if (item.isIndirect()) claim_region(item, v, level);
        }
      } else if (!old && signature) {
        other(og, "field " + f.name + " /V", "a new field takes the value of an existing signature");
      }
    }
    if (signature && f.value.isDictionary() && !(old && equal_values(old->value, f.value))) {
      signs_own_revision(f.value.isIndirect() ? f.value.getObjGen() : og, f);
    }

    // The widgets: the field itself, or its kids without a name. Their
    // appearances are claimed only when the field or the widget changed;
    // an appearance changed in place under an unchanged field is not form
    // filling.
    std::vector<QPDFObjectHandle> widgets;
    if (is_widget(f.dict)) widgets.push_back(f.dict);
    if (kids.isArray()) {
      for (QPDFObjectHandle k : kids.aitems()) {
        if (k.isDictionary() && !k.hasKey("/T")) widgets.push_back(k);
      }
    }
    Level widget_level = level == Level::LTA_UPDATES ? Level::LTA_UPDATES : std::max(level, Level::FORM_FILLING);
    // A signature signed in the signed revision shows what was signed: its
    // widgets' appearances stay as they were.
    bool signed_before = signature && old && old->value.isDictionary();
    bool filled = old && !equal_values(old->value, f.value);
    // What the widgets show may change with a new value (a signature being
    // signed among them), and in new fields; a signed signature's widget
    // stays as it was signed, down to its colours, border and rectangle.
    bool appearance_may_change = !old || filled;
    for (QPDFObjectHandle w : widgets) {
      if (!w.isIndirect()) continue;
      QPDFObjGen wog = w.getObjGen();
      bool changed = level > Level::NONE || !old;
      QPDFObjectHandle old_w = is_old(wog) ? old_.getObject(wog) : QPDFObjectHandle::newNull();
      // A widget that draws, added to a field that was there, puts something
      // new on the page: an annotation, unless it shows a signature being signed.
      Level this_level = widget_level;
      if (old && !old_w.isDictionary() && !signed_now && draws(w))
        this_level = std::max(this_level, Level::ANNOTATIONS);
      if (!(wog == og)) {
        allow(wog, kids.isIndirect() ? kids.getObjGen() : og);
        if (is_touched(wog) && old_w.isDictionary()) {
          std::set<std::string> allowed;
          if (appearance_may_change && !signed_before) allowed = {"/AP", "/AS", "/MK"};
          if (signed_now) allowed.insert("/F");
          if (filled) allowed.insert("/DA");  // the text of the new value set anew
          if (std::string key = key_changed_beyond(old_w, w, allowed); !key.empty()) {
            other(wog, "widget of " + f.name + " " + key,
                  signed_before ? "the widget of a signed signature changed" : "widget entry changed");
            continue;
          }
          changed = true;
        }
        if (changed) claim(wog, this_level, og, false);
      }
      if (old_w.isDictionary()) {
        if (old && !equal_values(old_w.getKey("/AP"), w.getKey("/AP"))) changed_fields_.insert(f.name);
        if (signed_before) signed_appearance_kept(wog, old_w, w, f.name);
        appearance_not_shared(wog, old_w.getKey("/AP"), w.getKey("/AP"), f.name);
      }
      QPDFObjectHandle ap = w.getKey("/AP");
      if (changed && appearance_may_change && ap.isDictionary()) claim_region(ap, wog, this_level);
    }
  }

  // The indirect objects that make up an appearance dictionary: itself,
  // its /N, /D and /R appearances, and the appearances of a sub-dictionary
  // keyed by state. Those that are dictionaries rather than streams are
  // marked.
  static std::map<QPDFObjGen, bool> appearance_objects(QPDFObjectHandle ap) {
    std::map<QPDFObjGen, bool> out;
    auto add = [&](QPDFObjectHandle h) {
      if (h.isIndirect()) out.emplace(h.getObjGen(), h.isDictionary());
    };
    if (!ap.isDictionary()) return out;
    add(ap);
    for (const char* k : {"/N", "/D", "/R"}) {
      QPDFObjectHandle a = ap.getKey(k);
      add(a);
      if (!a.isDictionary()) continue;
      for (auto [state, stream] : a.ditems()) add(stream);
    }
    return out;
  }

  // What the signed revision shows through a widget's appearance is this
  // widget's alone when the appearance is redefined, or when a dictionary
  // of it is given up for another: no other object of the signed revision
  // (another widget, the trailer, ...) may use it too.
  void appearance_not_shared(QPDFObjGen wog, QPDFObjectHandle old_ap, QPDFObjectHandle cur_ap,
                             const std::string& name) {
    std::map<QPDFObjGen, bool> before = appearance_objects(old_ap);
    if (before.empty()) return;
    std::map<QPDFObjGen, bool> after = appearance_objects(cur_ap);
    // Who else uses each part, directly or through a part it lies in (a
    // stream under a dictionary of states that another widget names).
    std::map<QPDFObjGen, QPDFObjGen> shared_with;
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [og, dictionary] : before) {
        if (shared_with.count(og)) continue;
        for (QPDFObjGen r : rev_.old_graph().referrers_of(og)) {
          if (r == wog) continue;
          auto via = shared_with.find(r);
          if (before.count(r) && via == shared_with.end()) continue;
          shared_with.emplace(og, before.count(r) ? via->second : r);
          grew = true;
          break;
        }
      }
    }
    for (const auto& [og, dictionary] : before) {
      bool redefined = is_touched(og);
      if (!redefined && !(dictionary && !after.count(og))) continue;
      auto shared = shared_with.find(og);
      if (shared == shared_with.end()) continue;
      other(wog, "widget of " + name + " /AP",
            std::string(dictionary ? "appearance dictionary " : "appearance stream ") + describe(og) + " shared with " +
                describe(shared->second) + " in the signed revision was " + (redefined ? "redefined" : "replaced"));
      return;
    }
  }

  // The first object that a later revision changed among `h` (a value of
  // the signed revision) and every object it leads to, pages left out.
  std::optional<QPDFObjGen> first_touched(QPDFObjectHandle h) {
    std::vector<QPDFObjectHandle> stack{h};
    std::set<QPDFObjGen> seen;
    std::vector<std::pair<QPDFObjGen, std::string>> refs;
    while (!stack.empty()) {
      QPDFObjectHandle o = stack.back();
      stack.pop_back();
      if (o.isIndirect()) {
        QPDFObjGen og = o.getObjGen();
        if (!seen.insert(og).second) continue;
        if (seen.size() > MAX_OBJECTS) throw AnalysisError("too many objects");
        if (is_touched(og)) return og;
      }
      refs.clear();
      scan_refs(o, false, refs);
      for (auto& [r, where] : refs) {
        QPDFObjectHandle target = old_.getObject(r);
        if (!(target.isDictionary() && target.getKey("/Type").isNameAndEquals("/Page"))) stack.push_back(target);
      }
    }
    return std::nullopt;
  }

  // A signed signature's widget keeps its appearance: the /AP and /AS it
  // had, and every object they lead to (streams, their resources).
  void signed_appearance_kept(QPDFObjGen wog, QPDFObjectHandle old_w, QPDFObjectHandle w, const std::string& name) {
    for (const char* k : {"/AP", "/AS"}) {
      if (!equal_values(old_w.getKey(k), w.getKey(k))) {
        other(wog, "widget of " + name + " " + k, "the appearance of a signed signature changed");
      }
    }
    QPDFObjectHandle ap = old_w.getKey("/AP");
    if (!ap.isDictionary()) return;
    if (std::optional<QPDFObjGen> og = first_touched(ap))
      other(*og, "appearance of the signed signature " + name, "changed");
  }

  // The form's default resources (/DR) may gain entries. What the signed
  // revision had there stays: fields without an appearance of their own
  // are drawn from it, and signed appearances may use the same objects.
  void resources_only_grow(QPDFObjGen holder, QPDFObjectHandle before, QPDFObjectHandle after) {
    if (!before.isDictionary()) return;
    for (const std::string& k : before.getKeys()) {
      QPDFObjectHandle b = before.getKey(k);
      QPDFObjectHandle a = after.isDictionary() ? after.getKey(k) : QPDFObjectHandle::newNull();
      if (!b.isDictionary()) {
        if (!equal_values(b, a)) other(holder, "/DR" + k, "a default resource was replaced or removed");
        continue;
      }
      for (const std::string& name : b.getKeys()) {
        QPDFObjectHandle resource = b.getKey(name);
        if (!a.isDictionary() || !equal_values(resource, a.getKey(name))) {
          other(holder, "/DR" + k + name, "a default resource was replaced or removed");
        } else if (std::optional<QPDFObjGen> og = first_touched(resource)) {
          other(*og, "/DR" + k + name, "a default resource was redefined");
        }
      }
    }
  }

  // The first key other than `allowed` whose value differs, or "".
  std::string key_changed_beyond(QPDFObjectHandle before, QPDFObjectHandle after, const std::set<std::string>& allowed) {
    std::set<std::string> keys = after.getKeys();
    for (const std::string& k : before.getKeys()) keys.insert(k);
    for (const std::string& k : keys) {
      if (!allowed.count(k) && !equal_values(before.getKey(k), after.getKey(k))) return k;
    }
    return "";
  }

  // A signature value added later must sign the revision that adds it: the
  // gap of its byte range lies inside its own dictionary. A value copied
  // from an earlier signature covers an earlier revision.
  void signs_own_revision(QPDFObjGen holder, FieldEntry f) {
    QPDFObjectHandle range = f.value.getKey("/ByteRange");
    auto entry = rev_.cur_table().find(holder);
    bool ok = entry != rev_.cur_table().end() && entry->second.getType() == 1 && range.isArray() &&
              range.getArrayNItems() == 4 && range.getArrayItem(1).isInteger() &&
              range.getArrayItem(1).getIntValue() > entry->second.getOffset();
    if (!ok) {
      other(holder, "field " + f.name + " /ByteRange", "a signature added later does not sign the revision that adds it");
    }
  }

  // Field flags that differ at most in the read-only bit.
  static bool only_read_only_changed(QPDFObjectHandle before, QPDFObjectHandle after) {
    if (!(before.isNull() || before.isInteger()) || !(after.isNull() || after.isInteger())) return false;
    long long b = before.isInteger() ? before.getIntValue() : 0, a = after.isInteger() ? after.getIntValue() : 0;
    return ((a ^ b) & ~1LL) == 0;
  }

  // The level of what happened to one field; OTHER marks what no rule allows.
  Level field_level(QPDFObjGen og, FieldEntry f, std::optional<FieldEntry> old, bool signed_now) {
    bool signature = f.type == "/Sig";
    bool timestamp = signature && f.value.isDictionary() && is_document_timestamp(f.value);
    if (!old) {
      // A new field: only signature fields (or their new parents) may be added.
      if (f.terminal && !signature) {
        other(og, "field " + f.name, "a field other than a signature field was added");
        return Level::OTHER;
      }
      if (!f.terminal) return Level::FORM_FILLING;
      // An empty one that shows something adds to the page what nobody
      // signed: an annotation, not form filling.
      bool drawn = widgets_draw(f.dict);
      if (f.value.isNull() && drawn) return Level::ANNOTATIONS;
      return timestamp && !drawn ? Level::LTA_UPDATES : Level::FORM_FILLING;
    }
    if (!is_touched(og)) return Level::NONE;
    Level level = Level::NONE;
    bool filled = !equal_values(old->value, f.value);
    std::set<std::string> keys = f.dict.getKeys();
    for (const std::string& k : old->dict.getKeys()) keys.insert(k);
    for (const std::string& k : keys) {
      QPDFObjectHandle b = old->dict.getKey(k), a = f.dict.getKey(k);
      if (equal_values(b, a)) continue;
      if (k == "/V") {
        changed_fields_.insert(f.name);
        if (signature) {
          // Signing an empty field; changing a signature is never allowed.
          if (!signed_now) other(og, "field " + f.name + " /V", "a signature value changed");
          level = std::max(level, timestamp ? Level::LTA_UPDATES : Level::FORM_FILLING);
        } else {
          level = std::max(level, Level::FORM_FILLING);
        }
      } else if ((k == "/AP" || k == "/AS") && !filled) {
        // An appearance or a state shown changes with the value it shows.
        other(og, "field " + f.name + " " + k, "the appearance changed while the value stayed");
      } else if (k == "/Ff" && !only_read_only_changed(b, a)) {
        // A password field, a comb, a choice made a list: the same value drawn otherwise.
        other(og, "field " + f.name + " /Ff", "field flags other than read-only changed");
      } else if (k == "/AP" || k == "/AS" || k == "/Ff" || (k == "/F" && signed_now) || (k == "/DA" && filled)) {
        // Appearances of a new value; the read-only flag (a signature locking
        // the field), the annotation flags of a signature widget that is
        // being signed, and the text settings of a field that is being filled.
        changed_fields_.insert(f.name);
        level = std::max(level, Level::FORM_FILLING);
      } else if (k == "/Kids") {
        if (!prefix_of(b, a)) other(og, "field " + f.name + " /Kids", "kids of a field removed or reordered");
        level = std::max(level, Level::FORM_FILLING);
      } else {
        other(og, "field " + f.name + " " + k, "field entry changed");
      }
    }
    return level;
  }

  // An object outside the claimed region that uses `og` (strictly
  // claimed), directly or through the region's objects above it: a stream
  // is shared when the dictionary that holds it is.
  std::optional<QPDFObjGen> used_outside(QPDFObjGen og) {
    std::vector<QPDFObjGen> stack{og};
    std::set<QPDFObjGen> seen{og};
    while (!stack.empty()) {
      QPDFObjGen x = stack.back();
      stack.pop_back();
      const std::set<QPDFObjGen>& vias = vias_[x];
      for (QPDFObjGen r : rev_.graph().referrers_of(x)) {
        if (!vias.count(r)) return r;
        if (strict_.count(r) && seen.insert(r).second) stack.push_back(r);
      }
    }
    return std::nullopt;
  }

  Level verdict() {
    Level level = Level::NONE;
    for (QPDFObjGen og : rev_.touched()) {
      if (!rev_.graph().reachable.count(og)) continue;  // nothing shows it
      auto c = claims_.find(og);
      if (c == claims_.end()) {
        other(og, path_of(og), "changed, and no rule explains the change");
        continue;
      }
      if (strict_.count(og)) {
        if (std::optional<QPDFObjGen> r = used_outside(og)) {
          other(og, path_of(og), "changed as part of a region that " + describe(*r) + " uses too");
        }
      }
      level = std::max(level, c->second);
    }
    return findings_.any() ? Level::OTHER : level;
  }

  Revisions& rev_;
  Findings& findings_;
  QPDF& old_;
  QPDF& cur_;
  std::optional<int> docmdp_;
  std::optional<std::set<QPDFObjGen>> removed_annotations_;
  std::set<QPDFObjGen> strict_;
  std::map<QPDFObjGen, std::set<QPDFObjGen>> vias_;
  std::map<QPDFObjGen, Level> claims_;
  std::optional<Level> form_level_;
  std::set<std::string> changed_fields_;
};

// The field locks that one signature sets: the FieldMDP references of its
// signature dictionary and the /Lock of its field.
std::vector<Lock> locks_of(const EmbeddedSignature& s) {
  std::vector<Lock> locks;
  QPDFObjectHandle sig = s.sig_dict, field = s.field;
  if (!sig.isDictionary() || !field.isDictionary()) return locks;
  QPDFObjectHandle refs = sig.getKey("/Reference");
  if (refs.isArray()) {
    for (QPDFObjectHandle r : refs.aitems()) {
      if (r.isDictionary() && r.getKey("/TransformMethod").isNameAndEquals("/FieldMDP")) {
        if (auto l = lock_of(r.getKey("/TransformParams"))) locks.push_back(*l);
      }
    }
  }
  if (auto l = lock_of(field.getKey("/Lock"))) locks.push_back(*l);
  return locks;
}

// The first byte at or after `from` that is neither white space nor part
// of a comment, or none.
std::optional<std::uint64_t> content_after(const InputFile& file, std::uint64_t from) {
  constexpr std::size_t kBlock = 1 << 16;
  std::vector<std::uint8_t> block(kBlock);
  bool comment = false;
  for (std::uint64_t base = from; base < file.size();) {
    std::size_t n = file.read_at(base, block);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      char c = static_cast<char>(block[i]);
      if (comment) {
        comment = c != '\r' && c != '\n';
      } else if (c == '%') {
        comment = true;
      } else if (!(c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0')) {
        return base + i;
      }
    }
    base += n;
  }
  return std::nullopt;
}

// What a signed revision's comparison with the whole file found, before
// field locks and the certification level.
struct Comparison {
  Level level = Level::OTHER;
  std::set<std::string> changed_fields;
  std::optional<int> docmdp;
};

// What the analyses of one document share: each revision's comparison,
// and each signature's field locks together with those before it.
struct Memo {
  std::map<std::uint64_t, Comparison> comparisons;
  const EmbeddedSignature* signatures = nullptr;
  std::size_t count = 0;
  std::vector<Lock> locks;
  std::vector<std::size_t> locks_up_to;  // how many of `locks` signatures 0..i set
};

// The object a warning of qpdf is about: "object N G" as its object, or
// "object N/G: " leading its message.
std::optional<QPDFObjGen> object_named(const QPDFExc& w) {
  int n = 0, g = 0;
  char sep = 0;
  if (std::sscanf(w.getObject().c_str(), "object %d %d", &n, &g) == 2 ||
      (std::sscanf(w.getMessageDetail().c_str(), "object %d%c%d:", &n, &sep, &g) == 3 && sep == '/')) {
    return QPDFObjGen(n, g);
  }
  return std::nullopt;
}

// The definition of `og` that the cross-reference names lies at or after `end`.
bool written_after(const std::map<QPDFObjGen, QPDFXRefEntry>& table, QPDFObjGen og, std::uint64_t end) {
  auto it = table.find(og);
  if (it == table.end()) return false;
  if (it->second.getType() == 2) it = table.find(QPDFObjGen(it->second.getObjStreamNumber(), 0));
  return it != table.end() && it->second.getType() == 1 && it->second.getOffset() >= static_cast<qpdf_offset_t>(end);
}

void log_other(std::uint64_t end, const std::string& reason) {
  qlog::debug(LOGGER, "Revision ending at byte " + std::to_string(end) + ": OTHER: " + reason);
}

Comparison compare(Document& doc, std::uint64_t end, const std::vector<EmbeddedSignature>& signatures) {
  Comparison out;
  bool paths = qlog::enabled(LOGGER, qlog::Level::DEBUG);
  std::vector<std::string> reasons;
  try {
    if (doc.rebuilt()) {
      reasons.push_back("the cross-reference was rebuilt from a scan of the file: later revisions cannot be told apart");
    } else {
      QPDF old;
      old.setSuppressWarnings(true);
      old.setAttemptRecovery(true);
      old.processInputSource(doc.revision_source(end, doc.file().path().string() + " (signed revision)"));
      Findings findings;
      Revisions revisions(old, doc.qpdf(), doc, paths, findings);
      out.docmdp = docmdp_permission(old);
      Rules rules(revisions, findings, out.docmdp);
      out.level = rules.run();
      out.changed_fields = rules.changed_fields();
      reasons = findings.reasons();
      // Each later revision must read one way only, from its own bytes.
      for (std::string& r : audit_revisions(doc, end, signatures, old).reasons) reasons.push_back(std::move(r));
      for (const QPDFExc& w : old.getWarnings()) {
        if (w.getMessageDetail() == "Attempting to reconstruct cross-reference table") {
          reasons.push_back("the signed revision's cross-reference had to be rebuilt from a scan");
        }
      }
      if (doc.rebuilt()) {
        reasons.push_back("the cross-reference was rebuilt from a scan of the file while reading a later revision");
      }
    }
    // Damage in the later revisions: an object that does not read as written.
    std::map<QPDFObjGen, QPDFXRefEntry> table;
    for (const QPDFExc& w : doc.warnings()) {
      std::optional<QPDFObjGen> og = object_named(w);
      // A line end missing after "stream" reads as written all the same.
      if (!og || w.getMessageDetail().starts_with("stream keyword ")) continue;
      if (table.empty()) table = doc.qpdf().getXRefTable();
      if (w.getFilePosition() >= static_cast<qpdf_offset_t>(end) || written_after(table, *og, end)) {
        reasons.push_back(describe(*og) + ": does not read as written (" + w.getMessageDetail() + ")");
        if (reasons.size() > MAX_REASONS) break;
      }
    }
    // Objects or updates after the last complete revision, without a
    // cross-reference of their own: a viewer that recovers the file shows them.
    if (std::uint64_t complete = doc.complete_end(); complete >= end && complete > 0) {
      if (std::optional<std::uint64_t> at = content_after(doc.file(), complete)) {
        reasons.push_back("bytes at " + std::to_string(*at) + " after the last complete revision, outside any cross-reference");
      }
    }
  } catch (const std::exception& e) {
    reasons.push_back(std::string("the comparison failed: ") + e.what());
  }
  if (!reasons.empty()) out.level = Level::OTHER;
  if (paths) {
    for (const std::string& r : reasons) log_other(end, r);
    qlog::debug(LOGGER, "Revision ending at byte " + std::to_string(end) + ": later changes " + to_string(out.level));
  }
  return out;
}

// The end of the revision that a signature ending at `end` covers: with
// the end of line after "%%EOF" when the byte range leaves it out.
std::uint64_t revision_end(Document& doc, std::uint64_t end) {
  for (const XrefSection& s : doc.xref_sections()) {
    if (s.revision_end >= end && s.revision_end - end <= 2) return s.revision_end;
  }
  std::string after(2, '\0');
  after.resize(doc.file().read_at(end, {reinterpret_cast<std::uint8_t*>(after.data()), after.size()}));
  if (after.starts_with("\r\n")) return end + 2;
  if (!after.empty() && (after[0] == '\r' || after[0] == '\n')) return end + 1;
  return end;
}

}  // namespace

ModificationAnalysis analyse_modifications(Document& doc, const std::vector<EmbeddedSignature>& signatures,
                                           std::size_t index) {
  std::shared_ptr<void>& slot = doc.validation_memo("analysis");
  if (!slot) slot = std::make_shared<Memo>();
  Memo& memo = *static_cast<Memo*>(slot.get());
  if (memo.signatures != signatures.data() || memo.count != signatures.size()) {
    memo.signatures = signatures.data();
    memo.count = signatures.size();
    memo.locks.clear();
    memo.locks_up_to.clear();
    for (const EmbeddedSignature& s : signatures) {
      for (Lock& l : locks_of(s)) memo.locks.push_back(std::move(l));
      memo.locks_up_to.push_back(memo.locks.size());
    }
  }

  std::uint64_t end = revision_end(doc, signatures.at(index).signed_end());
  auto it = memo.comparisons.find(end);
  if (it == memo.comparisons.end()) it = memo.comparisons.emplace(end, compare(doc, end, signatures)).first;
  const Comparison& c = it->second;

  ModificationAnalysis out;
  out.level = c.level;
  // A field locked by this signature or an earlier one changed.
  for (const std::string& name : c.changed_fields) {
    bool locked = false;
    for (std::size_t i = 0; i < memo.locks_up_to[index] && !locked; ++i) locked = memo.locks[i].covers(name);
    if (locked) {
      if (qlog::enabled(LOGGER, qlog::Level::DEBUG)) log_other(end, "field " + name + " is locked, and it changed");
      out.level = ModificationLevel::OTHER;
      break;
    }
  }
  ModificationLevel ceiling = !c.docmdp        ? ModificationLevel::ANNOTATIONS
                              : *c.docmdp == 1 ? ModificationLevel::LTA_UPDATES
                              : *c.docmdp == 2 ? ModificationLevel::FORM_FILLING
                                               : ModificationLevel::ANNOTATIONS;
  out.allowed = out.level <= ceiling;
  return out;
}

}  // namespace pdfsig
