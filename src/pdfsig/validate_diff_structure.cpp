// The rules of the structure tree of a tagged document. A tool that tags
// what it adds puts one structure element for each new widget or
// annotation under an existing element and enters it in the parent tree;
// one that removes an annotation takes its element out of its parent and
// of the parent tree. Nothing else of the tree may change.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pdfsig/validate_diff.h"

namespace pdfsig::diff {

namespace {

// A number tree's entries (a structure's parent tree).
void number_tree(QPDFObjectHandle node, std::map<long long, QPDFObjectHandle>& out, std::set<QPDFObjGen>& nodes,
                 int depth) {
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

}  // namespace

bool Rules::is_structure_element(QPDFObjectHandle e) {
  return e.isDictionary() && !e.getKey("/Type").isNameAndEquals("/OBJR") &&
         !e.getKey("/Type").isNameAndEquals("/MCR") &&
         (e.getKey("/S").isName() || e.getKey("/Type").isNameAndEquals("/StructElem"));
}

bool Rules::is_annotation(QPDFObjectHandle a) {
  return a.isDictionary() && a.getKey("/Subtype").isName() && a.getKey("/Rect").isArray();
}

// A new element fit to mark widgets or annotations: plain keys, its
// parent, and object references to them as its content. Its level is
// that of what it marks.
std::optional<Level> Rules::tags_annotations(QPDFObjectHandle e, QPDFObjGen parent) {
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

// An item of an element's kids in the signed revision that may go with
// an annotation removed from its page: a reference to it, or an element
// (gone from the tree) that marks only such annotations.
bool Rules::goes_with_removed_annotation(QPDFObjectHandle item, const std::set<QPDFObjGen>& tree) {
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
// elements anywhere among them (a tool puts an annotation's element where
// it comes in reading order). ANNOTATIONS when some went, FORM_FILLING
// when it only grew; none when anything else changed.
std::optional<Level> Rules::kids_changed(QPDFObjectHandle before, QPDFObjectHandle after,
                                         const std::set<QPDFObjGen>& tree) {
  std::vector<QPDFObjectHandle> bk = as_list(before), ak = as_list(after);
  auto new_element = [&](QPDFObjectHandle k) {
    return k.isIndirect() && !is_old(k.getObjGen()) && is_structure_element(k);
  };
  Level level = Level::FORM_FILLING;
  std::size_t j = 0;
  for (QPDFObjectHandle b : bk) {
    std::size_t at = j;
    while (at < ak.size() && !equal_values(b, ak[at]) && new_element(ak[at])) ++at;
    if (at < ak.size() && equal_values(b, ak[at])) {
      j = at + 1;
    } else if (goes_with_removed_annotation(b, tree)) {
      level = Level::ANNOTATIONS;
    } else {
      return std::nullopt;
    }
  }
  for (; j < ak.size(); ++j) {
    if (!new_element(ak[j])) return std::nullopt;
  }
  return level;
}

bool Rules::in_parent_tree(long long key) {
  if (!parent_tree_keys_) {
    parent_tree_keys_.emplace();
    QPDFObjectHandle tree = cur_.getRoot().getKey("/StructTreeRoot");
    if (tree.isDictionary()) {
      std::map<long long, QPDFObjectHandle> entries;
      std::set<QPDFObjGen> nodes;
      number_tree(tree.getKey("/ParentTree"), entries, nodes, 0);
      for (const auto& [k, value] : entries) parent_tree_keys_->insert(k);
    }
  }
  return parent_tree_keys_->count(key) != 0;
}

void Rules::rule_structure() {
  QPDFObjectHandle root = cur_.getRoot();
  QPDFObjectHandle tree = root.getKey("/StructTreeRoot");
  QPDFObjectHandle old_tree = old_.getRoot().getKey("/StructTreeRoot");
  if (!tree.isIndirect() || !tree.isDictionary() || !old_tree.isIndirect() ||
      !(old_tree.getObjGen() == tree.getObjGen())) {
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
          other(og, "/K", "structure element's kids changed, not only grown by new elements or by removed annotations");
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
  // An entry that names new elements marking widgets or annotations.
  auto names_added = [&](QPDFObjectHandle value) {
    bool ok = value.isIndirect() && added.count(value.getObjGen());
    if (!ok && value.isArray()) {
      ok = value.getArrayNItems() > 0;
      for (QPDFObjectHandle v : value.aitems()) ok = ok && v.isIndirect() && added.count(v.getObjGen());
    }
    return ok;
  };
  Level level = Level::FORM_FILLING;
  for (const auto& [key, value] : before) {
    auto it = after.find(key);
    if (it != after.end() && same_entry_value(value, it->second)) continue;
    // A removed annotation's entry goes, or names the element of an
    // annotation added in its place.
    if ((it == after.end() || it->second.isNull() || names_added(it->second)) &&
        goes_with_removed_annotation(value, seen)) {
      level = Level::ANNOTATIONS;
      continue;
    }
    other(parents_og, "/ParentTree " + std::to_string(key), "parent tree entry changed");
  }
  for (auto [key, value] : after) {
    if (before.count(key)) continue;
    if (!names_added(value))
      other(parents_og, "/ParentTree " + std::to_string(key),
            "parent tree entry added for something else than a new annotation's element");
  }
  for (QPDFObjGen n : nodes) claim(n, level, tog, false);
  for (auto [key, value] : after) {
    if (value.isIndirect() && value.isArray()) claim(value.getObjGen(), level, tog, false);
  }
}

}  // namespace pdfsig::diff
