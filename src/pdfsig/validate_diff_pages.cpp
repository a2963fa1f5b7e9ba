// The rules of the page tree: its inner nodes, and each page's own entries
// (what its annotations are judged by lies with the annotations).
#include <set>
#include <string>

#include "pdfsig/validate_diff.h"

namespace pdfsig::diff {

void Rules::rule_pages() {
  std::vector<std::pair<QPDFObjectHandle, QPDFObjGen>> stack{
      {cur_.getRoot().getKey("/Pages"), cur_.getRoot().getObjGen()}};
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
void Rules::pages_node(QPDFObjectHandle node) {
  static const std::set<std::string> read{"/Type",      "/Parent",   "/Kids",    "/Count",
                                          "/Resources", "/MediaBox", "/CropBox", "/Rotate"};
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

void Rules::page(QPDFObjectHandle cur_page) {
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
      bool widget_added = false, annotation_added = false;
      level = annots_level(og, old_page.getKey("/Annots"), annots, widget_added, annotation_added);
      std::set<std::string> keys = cur_page.getKeys();
      for (const std::string& k : old_page.getKeys()) keys.insert(k);
      for (const std::string& k : keys) {
        QPDFObjectHandle b = old_page.getKey(k), a = cur_page.getKey(k);
        if (k == "/Annots" || equal_values(b, a)) continue;
        // A widget brings the page a tab order when it had none; a widget
        // or an annotation, tagged, its key into the structure's parent
        // tree, naming no entry there (the page's content stays marked as
        // it was). Neither changes what the page shows.
        if (widget_added && b.isNull() && k == "/Tabs" && a.isName()) continue;
        if ((widget_added || annotation_added) && b.isNull() && k == "/StructParents" && a.isInteger() &&
            !in_parent_tree(a.getIntValue())) {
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

}  // namespace pdfsig::diff
