// The rules of annotations: what an annotation or a widget draws, the
// annotations a page gains, loses or reorders, and their appearances.
#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "pdfsig/validate_diff.h"

namespace pdfsig::diff {

// Whether a widget may show anything on screen or on paper: one whose
// rectangle is not empty and that is not hidden (/F Hidden, or NoView
// without Print). Without an appearance of its own it may still show
// what a viewer draws for it: MuPDF marks the rectangle of a signature
// it takes for unsigned (a document time-stamp among them), poppler
// fills it with the colours of /MK.
bool Rules::draws(QPDFObjectHandle w) {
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
bool Rules::widgets_draw(QPDFObjectHandle field) {
  if (is_widget(field)) return draws(field);
  for (QPDFObjectHandle k : as_list(field.getKey("/Kids"))) {
    if (is_widget(k) && !k.hasKey("/T") && draws(k)) return true;
  }
  return false;
}

Level Rules::annots_level(QPDFObjGen page, QPDFObjectHandle old_annots, QPDFObjectHandle cur_annots, bool& widget_added,
                          bool& annotation_added) {
  std::vector<QPDFObjectHandle> before =
      old_annots.isArray() ? old_annots.getArrayAsVector() : std::vector<QPDFObjectHandle>{};
  std::vector<QPDFObjectHandle> after =
      cur_annots.isArray() ? cur_annots.getArrayAsVector() : std::vector<QPDFObjectHandle>{};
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
    if (!is_widget(added)) annotation_added = true;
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

void Rules::annotation(QPDFObjectHandle a, QPDFObjGen holder) {
  QPDFObjGen og = a.getObjGen();
  claim(og, Level::ANNOTATIONS, holder, false);
  QPDFObjectHandle ap = a.getKey("/AP");
  if (ap.isDictionary()) claim_region(ap, og, Level::ANNOTATIONS);
}

// Annotations (not widgets) on the pages of the signed revision that no
// page shows any longer.
const std::set<QPDFObjGen>& Rules::removed_annotations() {
  if (!removed_annotations_) {
    std::set<QPDFObjGen> before = annotations_on_pages(old_), after = annotations_on_pages(cur_);
    removed_annotations_.emplace();
    for (QPDFObjGen og : before) {
      if (!after.count(og) && !is_widget(old_.getObject(og))) removed_annotations_->insert(og);
    }
  }
  return *removed_annotations_;
}

void Rules::each_annotation(QPDF& q, const std::function<void(QPDFObjectHandle)>& each) {
  std::set<QPDFObjGen> seen;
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
    for (QPDFObjectHandle a : as_list(node.getKey("/Annots"))) each(a);
  }
}

std::set<QPDFObjGen> Rules::annotations_on_pages(QPDF& q) {
  std::set<QPDFObjGen> out;
  each_annotation(q, [&](QPDFObjectHandle a) {
    if (a.isIndirect()) out.insert(a.getObjGen());
  });
  return out;
}

// Whether an annotation shows an appearance of its own: its normal
// appearance, or the one its state names.
bool Rules::has_own_appearance(QPDFObjectHandle a) {
  QPDFObjectHandle ap = a.getKey("/AP");
  QPDFObjectHandle n = ap.isDictionary() ? ap.getKey("/N") : QPDFObjectHandle::newNull();
  if (n.isStream()) return true;
  QPDFObjectHandle state = a.getKey("/AS");
  return n.isDictionary() && state.isName() && n.getKey(state.getName()).isStream();
}

}  // namespace pdfsig::diff
