// The insides of the modification analysis: what its files share. The core
// (validate_diff.cpp) reads the two revisions side by side, walks who
// references whom, keeps the findings, the claims and the verdict; the
// rules that claim changes are spread over files by subject, as members of
// one class: the pages (validate_diff_pages.cpp), the annotations
// (_annotations), the structure tree (_structure), the form (_form) and the
// validation data (_dss).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <qpdf/QPDFXRefEntry.hh>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pdfsig/validate.h"

namespace pdfsig::diff {

using Level = ModificationLevel;

constexpr int MAX_DIRECT_DEPTH = 100;
constexpr std::size_t MAX_OBJECTS = 2'000'000;
constexpr std::size_t MAX_REASONS = 20;  // debug records of one comparison
inline const QPDFObjGen TRAILER(0, 0);

struct AnalysisError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool is_number(QPDFObjectHandle& h);

// The same value in two documents; references are equal when they name the
// same object. `top` compares the contents of two indirect objects.
bool equal(QPDFObjectHandle a, QPDFObjectHandle b, int depth, bool top);
inline bool equal_values(QPDFObjectHandle a, QPDFObjectHandle b) { return equal(a, b, 0, false); }

// Keys whose references point back up a structure; they give the target no
// new role. (Walking a document, an object's own /Parent is followed all the
// same: see `walk`.)
inline bool back_link(const std::string& key) { return key == "/P" || key == "/Parent"; }

std::string describe(QPDFObjGen og);

inline bool is_widget(QPDFObjectHandle a) {
  return a.isDictionary() && a.getKey("/Subtype").isNameAndEquals("/Widget");
}

// The widget (or field) of a document time-stamp: its own value, or its field's.
bool of_document_timestamp(QPDFObjectHandle w);

// The items of an array, or the one value that stands for a list of one.
std::vector<QPDFObjectHandle> as_list(QPDFObjectHandle v);

// Who references whom in one document, walked from the trailer's /Root and
// /Info; references from its other keys are recorded but not followed
// (nothing shows what only they name). With `paths`, each object keeps the
// first way it was reached, for messages.
struct Graph {
  std::set<QPDFObjGen> reachable;
  std::map<QPDFObjGen, std::set<QPDFObjGen>> referrers;
  std::map<QPDFObjGen, std::pair<QPDFObjGen, std::string>> reached_from;

  const std::set<QPDFObjGen>& referrers_of(QPDFObjGen og) const;
  std::string path_of(QPDFObjGen og) const;
};

// The references held by `h` (its dictionary for a stream), each with the
// keys that lead to it when `paths` is set.
void scan_refs(QPDFObjectHandle h, bool paths, std::vector<std::pair<QPDFObjGen, std::string>>& out);

// What no rule explains, in the order found: the verdict is OTHER if
// anything is, and the first MAX_REASONS are kept for the debug records.
class Findings {
 public:
  void other(QPDFObjGen og, const std::string& where, const std::string& rule);
  bool any() const { return other_; }
  const std::vector<std::string>& reasons() const { return reasons_; }

 private:
  std::vector<std::string> reasons_;
  bool other_ = false;
};

// The signed revision and the whole file read side by side: which objects
// the later revisions wrote anew or freed, and who references whom in
// each. What the later revisions wrote is taken from qpdf's tables and from
// the audit's reading of their own entries, by number: a free entry of any
// generation frees every generation of its number, whatever qpdf keeps.
// Reading notes in `findings` a definition that reads as null where the
// signed revision had a value.
class Revisions {
 public:
  Revisions(QPDF& old, QPDF& cur, Document& doc, const RevisionAudit& audit, bool paths, Findings& findings);
  // The form's fields of `q` (one of the two), read past the guard once.
  const std::vector<FormField>& fields(QPDF& q);

  QPDF& old() const { return old_; }
  QPDF& cur() const { return cur_; }
  // Objects of the signed revision written or freed after it, and not
  // merely rewritten; every object new in a later revision is touched too.
  const std::set<QPDFObjGen>& touched() const { return touched_; }
  bool is_touched(QPDFObjGen og) const { return touched_.count(og) != 0 || (!is_old(og) && cur_table_.count(og)); }
  // Defined in the signed revision.
  bool is_old(QPDFObjGen og) const { return old_objects_.count(og) != 0; }
  bool is_freed(QPDFObjGen og) const { return !cur_table_.count(og) || freed_.count(og) != 0; }
  // Later definitions in force that name a freed number (qpdf shows null there).
  const std::vector<DanglingReference>& dangling() const { return dangling_; }
  const std::map<QPDFObjGen, QPDFXRefEntry>& cur_table() const { return cur_table_; }
  // The whole file's references.
  const Graph& graph() const { return graph_; }
  // The signed revision's references, walked when first asked for.
  const Graph& old_graph();
  // How the whole file reaches `og`, for messages (empty without paths).
  std::string path_of(QPDFObjGen og) const { return paths_ ? graph_.path_of(og) : std::string(); }

 private:
  void find_touched(const RevisionAudit& audit);
  void streams_kept(Document& doc, const RevisionAudit& audit);

  QPDF& old_;
  QPDF& cur_;
  bool paths_;
  Findings& findings_;
  ObjectGuard old_guard_, cur_guard_;
  std::vector<FormField> cur_fields_;
  std::optional<std::vector<FormField>> old_fields_;
  std::map<QPDFObjGen, QPDFXRefEntry> old_table_, cur_table_;
  std::set<QPDFObjGen> touched_, old_objects_, freed_;
  std::vector<DanglingReference> dangling_;
  Graph graph_;
  std::optional<Graph> old_graph_;
};

// The rules that explain changes: each claims the objects a kind of
// allowed change writes, at that change's level; the verdict is the
// highest level claimed, or OTHER when a touched object that the document
// shows is claimed by no rule or shared outside its claimed region.
class Rules {
 public:
  // `docmdp`: the permission of a certification signature in the signed revision.
  Rules(Revisions& revisions, Findings& findings, std::optional<int> docmdp)
      : rev_(revisions), findings_(findings), old_(revisions.old()), cur_(revisions.cur()), docmdp_(docmdp) {}

  Level run();

  // Names of the fields that existed before and whose value or appearance changed.
  const std::set<std::string>& changed_fields() const { return changed_fields_; }

 private:
  void other(QPDFObjGen og, const std::string& where, const std::string& rule) { findings_.other(og, where, rule); }
  bool is_touched(QPDFObjGen og) const { return rev_.is_touched(og); }
  bool is_old(QPDFObjGen og) const { return rev_.is_old(og); }
  std::string path_of(QPDFObjGen og) const { return rev_.path_of(og); }

  // validate_diff.cpp: claims, the verdict, and the document-wide rules.
  void claim(QPDFObjGen og, Level level, QPDFObjGen via, bool strict);
  void allow(QPDFObjGen og, QPDFObjGen via) { vias_[og].insert(via); }
  void claim_region(QPDFObjectHandle h, QPDFObjGen holder, Level level);
  std::optional<QPDFObjGen> first_touched(QPDFObjectHandle h);
  void rule_freed();
  void rule_trailer();
  void rule_info();
  void rule_catalog();
  std::optional<QPDFObjGen> used_outside(QPDFObjGen og);
  Level verdict();

  // validate_diff_pages.cpp: the page tree and each page's own entries.
  void rule_pages();
  void pages_node(QPDFObjectHandle node);
  void page(QPDFObjectHandle cur_page);

  // validate_diff_annotations.cpp: what annotations and widgets draw, and
  // the annotations of each page.
  static bool draws(QPDFObjectHandle w);
  static bool widgets_draw(QPDFObjectHandle field);
  Level annots_level(QPDFObjGen page, QPDFObjectHandle old_annots, QPDFObjectHandle cur_annots, bool& widget_added,
                     bool& annotation_added);
  void annotation(QPDFObjectHandle a, QPDFObjGen holder);
  const std::set<QPDFObjGen>& removed_annotations();
  // Every annotation of every page, in place or not.
  static void each_annotation(QPDF& q, const std::function<void(QPDFObjectHandle)>& each);
  static std::set<QPDFObjGen> annotations_on_pages(QPDF& q);
  static bool has_own_appearance(QPDFObjectHandle a);

  // validate_diff_structure.cpp: the structure tree of a tagged document.
  static bool is_structure_element(QPDFObjectHandle e);
  static bool is_annotation(QPDFObjectHandle a);
  std::optional<Level> tags_annotations(QPDFObjectHandle e, QPDFObjGen parent);
  bool goes_with_removed_annotation(QPDFObjectHandle item, const std::set<QPDFObjGen>& tree);
  std::optional<Level> kids_changed(QPDFObjectHandle before, QPDFObjectHandle after, const std::set<QPDFObjGen>& tree);
  // Whether the whole file's parent tree has an entry under `key`.
  bool in_parent_tree(long long key);
  void rule_structure();

  // validate_diff_form.cpp: the form, its fields and their widgets.
  struct FieldEntry {
    std::string name;
    QPDFObjectHandle dict;
    std::optional<std::string> type;
    QPDFObjectHandle value;
    bool terminal;
  };
  std::map<QPDFObjGen, FieldEntry> fields_of(QPDF& q);
  Level form_dict_level();
  Level added_fields_level(QPDFObjectHandle before, QPDFObjectHandle after);
  bool kept_in_order(QPDFObjectHandle before, QPDFObjectHandle after);
  bool prefix_of(QPDFObjectHandle before, QPDFObjectHandle after);
  void rule_form();
  void field(QPDFObjGen og, FieldEntry f, const std::map<QPDFObjGen, FieldEntry>& before, QPDFObjectHandle fields_array,
             QPDFObjGen form_holder);
  void own_resources(QPDFObjectHandle dict, QPDFObjGen holder, Level level);
  static std::map<QPDFObjGen, bool> appearance_objects(QPDFObjectHandle ap);
  void appearance_not_shared(QPDFObjGen wog, QPDFObjectHandle old_ap, QPDFObjectHandle cur_ap, const std::string& name);
  void signed_appearance_kept(QPDFObjGen wog, QPDFObjectHandle old_w, QPDFObjectHandle w, const std::string& name);
  void resources_only_grow(QPDFObjGen holder, QPDFObjectHandle before, QPDFObjectHandle after);
  bool resources_kept(QPDFObjectHandle before, QPDFObjectHandle after);
  std::optional<Level> new_signatures_level();
  bool defaults_unused();
  std::string key_changed_beyond(QPDFObjectHandle before, QPDFObjectHandle after, const std::set<std::string>& allowed);
  void signs_own_revision(QPDFObjGen holder, FieldEntry f);
  static bool only_read_only_changed(QPDFObjectHandle before, QPDFObjectHandle after);
  Level field_level(QPDFObjGen og, FieldEntry f, std::optional<FieldEntry> old, bool signed_now);

  // validate_diff_dss.cpp: validation data.
  void rule_dss();

  Revisions& rev_;
  Findings& findings_;
  QPDF& old_;
  QPDF& cur_;
  std::optional<int> docmdp_;
  std::optional<std::set<QPDFObjGen>> removed_annotations_;
  std::optional<std::set<long long>> parent_tree_keys_;
  std::set<QPDFObjGen> strict_;
  std::map<QPDFObjGen, std::set<QPDFObjGen>> vias_;
  std::map<QPDFObjGen, Level> claims_;
  std::optional<Level> form_level_;
  Level dr_level_ = Level::FORM_FILLING;  // of the objects the form's /DR reaches
  std::optional<std::optional<Level>> new_signatures_level_;
  std::optional<bool> defaults_unused_;
  std::set<std::string> changed_fields_;
};

}  // namespace pdfsig::diff
