// What the revisions after a signature changed, and whether the document
// allows it. The signed revision is opened as a document of its own (the
// file cut at the revision's end) and compared object by object with the
// whole file; every object written or freed later must be explained by a
// rule, else the change counts as OTHER. A revision is compared once, for
// every signature that ends there; field locks and the certification
// level are applied to each signature afterwards.
#include "pdfsig/validate_diff.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <qpdf/QPDFXRefEntry.hh>
#include <set>

#include "log/log.h"
#include "pdfsig/tokenizer.h"
#include "pdfsig/validate.h"

namespace pdfsig::diff {
namespace {

bool same_entry(const QPDFXRefEntry& a, const QPDFXRefEntry& b) {
  if (a.getType() != b.getType()) return false;
  if (a.getType() == 1) return a.getOffset() == b.getOffset();
  return a.getObjStreamNumber() == b.getObjStreamNumber() && a.getObjStreamIndex() == b.getObjStreamIndex();
}

// Where the data of the stream whose object starts at `at` begins: past its
// dictionary, "stream" and its end of line, read from the file's bytes
// before `limit`; none when they do not read so.
std::optional<std::uint64_t> stream_data_start(const InputFile& file, std::uint64_t at, std::uint64_t limit) {
  syntax::FileInput in(file, at, limit, 512);
  int depth = 0;
  while (true) {
    syntax::Token t = syntax::lex(in);
    if (t.type == syntax::T::END || t.type == syntax::T::BAD) return std::nullopt;
    if (t.type == syntax::T::DICT_OPEN) ++depth;
    if (t.type == syntax::T::DICT_CLOSE && --depth < 0) return std::nullopt;
    if (depth == 0 && t.is_word("stream")) {
      if (in.peek() == '\r') in.get();
      if (in.peek() == '\n') in.get();
      return in.pos();
    }
    if (depth == 0 && t.is_word("endobj")) return std::nullopt;
  }
}

// `touched`, when given: the objects written after the signed revision,
// each looked at by `guard` before qpdf reads it; a refused one is no
// object to compare.
Graph walk(QPDF& q, bool paths, ObjectGuard& guard, const std::function<bool(QPDFObjGen)>& touched = {}) {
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
    if (touched && touched(og)) {
      // A later definition qpdf would hold in hundreds of MB is not compared.
      if (std::optional<std::string> why = guard.refuse(og)) throw PdfError(describe(og) + ": " + *why);
    }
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

}  // namespace

bool is_number(QPDFObjectHandle& h) { return h.isInteger() || h.isReal(); }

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
    return da->getSize() == db->getSize() &&
           std::equal(da->getBuffer(), da->getBuffer() + da->getSize(), db->getBuffer());
  }
  return a.unparse() == b.unparse();
}

std::string describe(QPDFObjGen og) {
  if (og == TRAILER) return "the trailer";
  return "object " + std::to_string(og.getObj()) + " " + std::to_string(og.getGen());
}

bool of_document_timestamp(QPDFObjectHandle w) {
  QPDFObjectHandle v = w.getKey("/V");
  if (!v.isDictionary()) {
    QPDFObjectHandle parent = w.getKey("/Parent");
    v = parent.isDictionary() ? parent.getKey("/V") : QPDFObjectHandle::newNull();
  }
  return v.isDictionary() && is_document_timestamp(v);
}

std::vector<QPDFObjectHandle> as_list(QPDFObjectHandle v) {
  if (v.isArray()) return v.getArrayAsVector();
  if (v.isNull()) return {};
  return {v};
}

const std::set<QPDFObjGen>& Graph::referrers_of(QPDFObjGen og) const {
  static const std::set<QPDFObjGen> none;
  auto it = referrers.find(og);
  return it == referrers.end() ? none : it->second;
}

std::string Graph::path_of(QPDFObjGen og) const {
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

void Findings::other(QPDFObjGen og, const std::string& where, const std::string& rule) {
  other_ = true;
  if (reasons_.size() < MAX_REASONS) {
    reasons_.push_back(describe(og) + (where.empty() ? "" : ", " + where) + ": " + rule);
  }
}

Revisions::Revisions(QPDF& old, QPDF& cur, Document& doc, const RevisionAudit& audit, bool paths, Findings& findings)
    : old_(old),
      cur_(cur),
      paths_(paths),
      findings_(findings),
      old_guard_(old, doc),
      cur_guard_(cur, doc),
      dangling_(audit.dangling) {
  find_touched(audit);
  // The fields first: a signature value the guard refuses is then left
  // unread by the walk too.
  cur_fields_ = form_fields(cur_, nullptr, &cur_guard_);
  graph_ = walk(cur_, paths_, cur_guard_, [this](QPDFObjGen og) { return is_touched(og); });
  streams_kept(doc, audit);
}

// A stream of the signed revision that the document still uses, not
// written again, reads as its revision wrote it only while its data ends
// inside that revision: a /Length naming an object a later revision
// changed, or one that runs past the revision's end onto an "endstream"
// the later bytes hold, gives it those bytes without its object being
// touched. So with an object stream, whose objects no reference shows.
void Revisions::streams_kept(Document& doc, const RevisionAudit& audit) {
  if (audit.revisions.empty()) return;
  const std::uint64_t end = audit.revisions.front().start;
  // `unread`: not read by the walk, so looked at by the guard first.
  auto check = [&](QPDFObjGen s, bool unread) {
    if (!is_old(s) || is_touched(s) || (unread && cur_guard_.refuse(s))) return;
    QPDFObjectHandle h = cur_.getObject(s);
    if (!h.isStream()) return;
    QPDFObjectHandle length = h.getDict().getKey("/Length");
    if (length.isIndirect() && is_touched(length.getObjGen())) {
      findings_.other(s, path_of(s),
                      "its /Length names " + describe(length.getObjGen()) + ", which a later revision changed");
      return;
    }
    auto entry = cur_table_.find(s);
    if (!length.isInteger() || length.getIntValue() < 0 || entry == cur_table_.end() || entry->second.getType() != 1) {
      return;
    }
    std::optional<std::uint64_t> data =
        stream_data_start(doc.file(), static_cast<std::uint64_t>(entry->second.getOffset()), end);
    if (data && *data + static_cast<std::uint64_t>(length.getIntValue()) <= end) return;
    // Where its header does not read, or its /Length is wrong in both readings: the data as each reads it.
    if (old_guard_.refuse(s) || !equal(old_.getObject(s), h, 0, true)) {
      findings_.other(s, path_of(s), "its data runs past the signed revision, as its /Length says");
    }
  };
  for (QPDFObjGen s : graph_.reachable) check(s, false);
  std::set<QPDFObjGen> object_streams;
  for (const auto& [og, entry] : cur_table_) {
    if (entry.getType() == 2) object_streams.insert(QPDFObjGen(entry.getObjStreamNumber(), 0));
  }
  for (QPDFObjGen s : object_streams) {
    if (!graph_.reachable.count(s)) check(s, true);
  }
}

const std::vector<FormField>& Revisions::fields(QPDF& q) {
  if (&q != &old_) return cur_fields_;
  if (!old_fields_) old_fields_ = form_fields(old_, nullptr, &old_guard_);
  return *old_fields_;
}

const Graph& Revisions::old_graph() {
  if (!old_graph_) {
    fields(old_);
    old_graph_ = walk(old_, false, old_guard_);
  }
  return *old_graph_;
}

void Revisions::find_touched(const RevisionAudit& audit) {
  old_table_ = old_.getXRefTable();
  cur_table_ = cur_.getXRefTable();
  for (const auto& [og, entry] : old_table_) old_objects_.insert(og);
  // Every number a later revision lists is written anew, each generation
  // of the signed revision's; its latest entry free frees them all.
  for (const auto& [og, entry] : old_table_) {
    auto n = static_cast<std::uint32_t>(og.getObj());
    if (audit.frees(n)) {
      touched_.insert(og);
      freed_.insert(og);
    } else if (audit.entry(n)) {
      touched_.insert(og);
    }
  }
  for (const auto& [og, entry] : old_table_) {
    auto it = cur_table_.find(og);
    if (it == cur_table_.end()) {
      touched_.insert(og);  // freed later
      continue;
    }
    bool same = same_entry(entry, it->second);
    if (same && entry.getType() == 2) {
      // In an object stream: the same place only if the stream itself is unchanged.
      QPDFObjGen stream(entry.getObjStreamNumber(), 0);
      auto so = old_table_.find(stream), sc = cur_table_.find(stream);
      same = so != old_table_.end() && sc != cur_table_.end() && same_entry(so->second, sc->second);
    }
    if (!same) touched_.insert(og);
  }
  // A rewritten definition is read and compared with the signed one: one
  // rewritten without a change is no change, and one that reads as null
  // where the signed revision had a value is a change no rule explains.
  // A new object is left unread here: the audit read it from its bytes,
  // and the comparison reads what the document shows of it.
  for (auto it = touched_.begin(); it != touched_.end();) {
    if (is_freed(*it)) {
      ++it;
      continue;
    }
    // A later definition qpdf would hold in hundreds of MB is not compared.
    if (std::optional<std::string> why = cur_guard_.refuse(*it)) throw PdfError(describe(*it) + ": " + *why);
    if (std::optional<std::string> why = old_guard_.refuse(*it)) throw PdfError(describe(*it) + ": " + *why);
    QPDFObjectHandle now = cur_.getObject(*it);
    QPDFObjectHandle before = old_.getObject(*it);
    if (now.isNull() && !before.isNull()) {
      findings_.other(*it, "", "reads as null where the signed revision had a value");
    } else if (equal(before, now, 0, true)) {
      it = touched_.erase(it);
      continue;
    }
    ++it;
  }
}

Level Rules::run() {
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

void Rules::claim(QPDFObjGen og, Level level, QPDFObjGen via, bool strict) {
  auto [it, inserted] = claims_.emplace(og, level);
  if (!inserted) it->second = std::max(it->second, level);
  vias_[og].insert(via);
  if (strict) strict_.insert(og);
}

// Claims every object reachable from `h` (held by `holder`), the way a
// resource tree is: each one must be referenced only from inside claimed
// regions.
void Rules::claim_region(QPDFObjectHandle h, QPDFObjGen holder, Level level) {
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

// The first object that a later revision changed among `h` (a value of
// the signed revision) and every object it leads to, pages left out.
std::optional<QPDFObjGen> Rules::first_touched(QPDFObjectHandle h) {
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

// A reference to a freed object that the document still holds dangles:
// qpdf reads null there (and hides a dictionary entry that holds one), one
// viewer draws nothing, another rebuilds the cross-reference from a scan
// of the file and draws whatever definition it finds, hidden or not. It is
// a removal, whatever rewrote the objects around it. Only an object that
// nothing shown names any longer may be freed.
void Rules::rule_freed() {
  std::set<QPDFObjGen> freed;
  for (QPDFObjGen og : rev_.touched()) {
    if (rev_.is_freed(og)) freed.insert(og);  // only an object of the signed revision is freed
  }
  const Graph& shown = rev_.graph();
  // Named by a later definition: the audit read the reference.
  for (const DanglingReference& d : rev_.dangling()) {
    QPDFObjGen r(static_cast<int>(d.object), d.generation);
    if (shown.reachable.count(r)) other(r, path_of(r), "names object " + std::to_string(d.names) + ", which is freed");
  }
  if (freed.empty()) return;
  // Named by a definition of the signed revision, unchanged (in an array,
  // qpdf keeps the reference).
  for (QPDFObjGen og : freed) {
    if (shown.reachable.count(og)) other(og, path_of(og), "freed, but the document still uses it");
    for (QPDFObjGen r : rev_.old_graph().referrers_of(og)) {
      if (r == TRAILER || (!is_touched(r) && shown.reachable.count(r))) {
        other(og, "", "freed, but " + describe(r) + " still names it");
      }
    }
  }
  // The same, for such a definition the signed revision did not show.
  std::vector<std::pair<QPDFObjGen, std::string>> refs;
  for (QPDFObjGen r : shown.reachable) {
    if (is_touched(r) || !is_old(r) || r == TRAILER || rev_.old_graph().reachable.count(r)) continue;
    refs.clear();
    scan_refs(old_.getObject(r), false, refs);
    for (const auto& [og, where] : refs) {
      if (freed.count(og)) other(og, "", "freed, but " + describe(r) + " still names it");
    }
  }
}

void Rules::rule_trailer() {
  // Another encryption would change how every string and stream reads.
  // Its dictionary is reached from the trailer alone: nothing else shows it.
  QPDFObjectHandle encrypt = old_.getTrailer().getKey("/Encrypt");
  if (!equal_values(encrypt, cur_.getTrailer().getKey("/Encrypt"))) {
    other(TRAILER, "/Encrypt", "the encryption changed");
  } else if (std::optional<QPDFObjGen> og = first_touched(encrypt)) {
    other(*og, "/Encrypt", "the encryption changed");
  }
}

void Rules::rule_info() {
  QPDFObjectHandle info = cur_.getTrailer().getKey("/Info");
  if (info.isIndirect()) claim_region(info, TRAILER, Level::LTA_UPDATES);
}

void Rules::rule_catalog() {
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

// An object of the signed revision (or the trailer) outside the claimed
// region that uses `og` (strictly claimed), directly or through the
// region's objects above it: a stream is shared when the dictionary that
// holds it is. A region that only new objects use besides is not shared.
std::optional<QPDFObjGen> Rules::used_outside(QPDFObjGen og) {
  std::vector<QPDFObjGen> stack{og};
  std::set<QPDFObjGen> seen{og};
  while (!stack.empty()) {
    QPDFObjGen x = stack.back();
    stack.pop_back();
    const std::set<QPDFObjGen>& vias = vias_[x];
    for (QPDFObjGen r : rev_.graph().referrers_of(x)) {
      if (!vias.count(r)) {
        // An object new in the later revisions shows nothing the signed
        // revision showed: what it is, the rules judge on its own.
        if (!(r == TRAILER) && !is_old(r)) continue;
        return r;
      }
      if (strict_.count(r) && seen.insert(r).second) stack.push_back(r);
    }
  }
  return std::nullopt;
}

Level Rules::verdict() {
  Level level = Level::NONE;
  // What nothing shows is no change.
  for (QPDFObjGen og : rev_.graph().reachable) {
    if (!is_touched(og)) continue;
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

}  // namespace pdfsig::diff

namespace pdfsig {
namespace {

using namespace diff;

constexpr std::string_view LOGGER = "pdfsig";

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
  syntax::FileInput in(file, from, file.size(), 1 << 12);
  for (int c; (c = in.skip(syntax::SPACE)) >= 0; syntax::lex(in)) {
    if (c != '%') return in.pos();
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

Comparison compare(Document& doc, std::uint64_t end) {
  Comparison out;
  bool paths = qlog::enabled(LOGGER, qlog::Level::DEBUG);
  std::vector<std::string> reasons;
  try {
    if (doc.rebuilt()) {
      reasons.push_back(
          "the cross-reference was rebuilt from a scan of the file: later revisions cannot be told apart");
    } else {
      QPDF old;
      old.setSuppressWarnings(true);
      old.setAttemptRecovery(true);
      doc.open_revision(old, end, doc.file().path().string() + " (signed revision)");
      // Each later revision must read one way only, from its own bytes.
      // One that does not is OTHER whatever the objects say: they are not
      // compared, nor read (the audit read each later object from its bytes
      // without holding it, where qpdf would hold it whole).
      RevisionAudit audit = audit_revisions(doc, end, old);
      out.docmdp = docmdp_permission(old);
      if (audit.reasons.empty()) {
        Findings findings;
        Revisions revisions(old, doc.qpdf(), doc, audit, paths, findings);
        Rules rules(revisions, findings, out.docmdp);
        out.level = rules.run();
        out.changed_fields = rules.changed_fields();
        reasons = findings.reasons();
      }
      for (std::string& r : audit.reasons) reasons.push_back(std::move(r));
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
        reasons.push_back("bytes at " + std::to_string(*at) +
                          " after the last complete revision, outside any cross-reference");
      }
    }
  } catch (const std::bad_alloc&) {
    throw;  // no finding about the file: the caller names it
  } catch (const PdfLimitError&) {
    throw;  // the file is refused, not judged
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
  if (it == memo.comparisons.end()) it = memo.comparisons.emplace(end, compare(doc, end)).first;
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
