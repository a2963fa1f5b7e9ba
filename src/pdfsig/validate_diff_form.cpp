// The rules of the form: its dictionary and default resources, each
// field's entries, value and widgets, and the appearances a signed
// signature or an unchanged field keeps.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pdfsig/validate_diff.h"

namespace pdfsig::diff {

std::map<QPDFObjGen, Rules::FieldEntry> Rules::fields_of(QPDF& q) {
  std::map<QPDFObjGen, FieldEntry> out;
  for (const FormField& f : rev_.fields(q)) {
    if (!f.dict.isIndirect()) continue;
    out[f.dict.getObjGen()] = FieldEntry{f.name, f.dict, f.type, f.value, f.terminal};
  }
  return out;
}

Level Rules::form_dict_level() {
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
    } else if (k == "/SigFlags" || k == "/NeedAppearances") {
      level = std::max(level, Level::FORM_FILLING);
    } else if (k == "/DR") {
      // Its entries are judged by resources_only_grow. Gained with a new
      // signature or time-stamp field while nothing draws from it, it is
      // part of adding that field.
      std::optional<Level> with = new_signatures_level();
      dr_level_ = with && defaults_unused() && resources_kept(b, a) ? *with : Level::FORM_FILLING;
      level = std::max(level, dr_level_);
    } else if (k == "/DA" && b.isNull() && a.isString() && new_signatures_level() && defaults_unused()) {
      // A tool that adds a signature or time-stamp field may give the form
      // the default text settings it lacked: nothing draws from them.
      level = std::max(level, *new_signatures_level());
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
Level Rules::added_fields_level(QPDFObjectHandle before, QPDFObjectHandle after) {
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
bool Rules::kept_in_order(QPDFObjectHandle before, QPDFObjectHandle after) {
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
bool Rules::prefix_of(QPDFObjectHandle before, QPDFObjectHandle after) {
  if (before.isNull()) return after.isArray() || after.isNull();
  if (!before.isArray() || !after.isArray()) return false;
  int n = before.getArrayNItems();
  if (n > after.getArrayNItems()) return false;
  for (int i = 0; i < n; ++i) {
    if (!equal_values(before.getArrayItem(i), after.getArrayItem(i))) return false;
  }
  return true;
}

void Rules::rule_form() {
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
  if (dr.isDictionary()) claim_region(dr, form_holder, dr_level_);
  QPDFObjectHandle old_form = old_.getRoot().getKey("/AcroForm");
  if (old_form.isDictionary()) resources_only_grow(form_holder, old_form.getKey("/DR"), dr);

  std::map<QPDFObjGen, FieldEntry> before = fields_of(old_);
  std::map<QPDFObjGen, FieldEntry> after = fields_of(cur_);
  for (const auto& [og, f] : before) {
    if (!after.count(og)) other(og, "field " + f.name, "a field was removed");
  }
  for (auto& [og, f] : after) field(og, f, before, fields_array, form_holder);
}

void Rules::field(QPDFObjGen og, FieldEntry f, const std::map<QPDFObjGen, FieldEntry>& before,
                  QPDFObjectHandle fields_array, QPDFObjGen form_holder) {
  auto it = before.find(og);
  std::optional<FieldEntry> old;
  if (it != before.end()) old = it->second;
  bool signature = f.type == "/Sig";
  // Signed by a later revision: an empty signature field that got a new value.
  bool signed_now = signature && f.value.isIndirect() && !is_old(f.value.getObjGen()) && (!old || old->value.isNull());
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
    if (old && !old_w.isDictionary() && !signed_now && draws(w)) this_level = std::max(this_level, Level::ANNOTATIONS);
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
    if (!old && !(wog == og)) own_resources(w, wog, this_level);
  }
  if (!old) own_resources(f.dict, og, widget_level);
}

// Some signing tools give a new field, or its widget, default resources of
// its own (/DR) that name the objects of its appearance: like the
// appearance, they are the new field's.
void Rules::own_resources(QPDFObjectHandle dict, QPDFObjGen holder, Level level) {
  QPDFObjectHandle dr = dict.getKey("/DR");
  if (dr.isDictionary()) claim_region(dr, holder, level);
}

// The indirect objects that make up an appearance dictionary: itself,
// its /N, /D and /R appearances, and the appearances of a sub-dictionary
// keyed by state. Those that are dictionaries rather than streams are
// marked.
std::map<QPDFObjGen, bool> Rules::appearance_objects(QPDFObjectHandle ap) {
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
void Rules::appearance_not_shared(QPDFObjGen wog, QPDFObjectHandle old_ap, QPDFObjectHandle cur_ap,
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

// A signed signature's widget keeps its appearance: the /AP and /AS it
// had, and every object they lead to (streams, their resources).
void Rules::signed_appearance_kept(QPDFObjGen wog, QPDFObjectHandle old_w, QPDFObjectHandle w,
                                   const std::string& name) {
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
// revision had there stays while anything draws from it (fields without
// an appearance of their own are drawn from it); once nothing does, an
// entry may be replaced, its objects still judged as a region of their
// own. Signed appearances may use the same objects.
void Rules::resources_only_grow(QPDFObjGen holder, QPDFObjectHandle before, QPDFObjectHandle after) {
  if (!before.isDictionary()) return;
  for (const std::string& k : before.getKeys()) {
    QPDFObjectHandle b = before.getKey(k);
    QPDFObjectHandle a = after.isDictionary() ? after.getKey(k) : QPDFObjectHandle::newNull();
    if (!b.isDictionary()) {
      if (!equal_values(b, a) && (a.isNull() || !defaults_unused())) {
        other(holder, "/DR" + k, "a default resource was replaced or removed");
      }
      continue;
    }
    for (const std::string& name : b.getKeys()) {
      QPDFObjectHandle resource = b.getKey(name);
      bool removed = !a.isDictionary() || !a.hasKey(name);
      if (!removed && defaults_unused()) continue;
      if (removed || !equal_values(resource, a.getKey(name))) {
        other(holder, "/DR" + k + name, "a default resource was replaced or removed");
      } else if (std::optional<QPDFObjGen> og = first_touched(resource)) {
        other(*og, "/DR" + k + name, "a default resource was redefined");
      }
    }
  }
}

// Every default resource of `before` in `after` as it was, nothing under
// it redefined.
bool Rules::resources_kept(QPDFObjectHandle before, QPDFObjectHandle after) {
  if (!before.isDictionary()) return true;
  if (!after.isDictionary()) return false;
  for (const std::string& k : before.getKeys()) {
    QPDFObjectHandle b = before.getKey(k), a = after.getKey(k);
    if (!b.isDictionary()) {
      if (!equal_values(b, a)) return false;
      continue;
    }
    for (const std::string& name : b.getKeys()) {
      QPDFObjectHandle resource = b.getKey(name);
      if (!a.isDictionary() || !equal_values(resource, a.getKey(name)) || first_touched(resource)) return false;
    }
  }
  return true;
}

// The level of the signature and time-stamp fields the later revisions
// add (time-stamps that draw nothing: LTA updates), or none when they add
// none, or add a field of another type.
std::optional<Level> Rules::new_signatures_level() {
  if (!new_signatures_level_) {
    std::map<QPDFObjGen, FieldEntry> before = fields_of(old_);
    std::optional<Level> level;
    bool others = false;
    for (const auto& [og, f] : fields_of(cur_)) {
      if (!f.terminal || before.count(og)) continue;
      if (f.type != "/Sig") {
        others = true;
        continue;
      }
      bool stamp = of_document_timestamp(f.dict) && !widgets_draw(f.dict);
      level = std::max(level.value_or(Level::NONE), stamp ? Level::LTA_UPDATES : Level::FORM_FILLING);
    }
    new_signatures_level_ = others ? std::nullopt : level;
  }
  return *new_signatures_level_;
}

// Whether nothing the whole file shows is drawn from the form's defaults
// (/DA, /DR): viewers draw a shown annotation without an appearance of its
// own anew, and every field while /NeedAppearances is set.
bool Rules::defaults_unused() {
  if (!defaults_unused_) {
    QPDFObjectHandle form = cur_.getRoot().getKey("/AcroForm");
    QPDFObjectHandle need = form.isDictionary() ? form.getKey("/NeedAppearances") : QPDFObjectHandle::newNull();
    bool unused = !(need.isBool() && need.getBoolValue());
    each_annotation(cur_, [&](QPDFObjectHandle a) {
      if (a.isDictionary() && draws(a) && !has_own_appearance(a)) unused = false;
    });
    defaults_unused_ = unused;
  }
  return *defaults_unused_;
}

// The first key other than `allowed` whose value differs, or "".
std::string Rules::key_changed_beyond(QPDFObjectHandle before, QPDFObjectHandle after,
                                      const std::set<std::string>& allowed) {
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
void Rules::signs_own_revision(QPDFObjGen holder, FieldEntry f) {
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
bool Rules::only_read_only_changed(QPDFObjectHandle before, QPDFObjectHandle after) {
  if (!(before.isNull() || before.isInteger()) || !(after.isNull() || after.isInteger())) return false;
  long long b = before.isInteger() ? before.getIntValue() : 0, a = after.isInteger() ? after.getIntValue() : 0;
  return ((a ^ b) & ~1LL) == 0;
}

// The level of what happened to one field; OTHER marks what no rule allows.
Level Rules::field_level(QPDFObjGen og, FieldEntry f, std::optional<FieldEntry> old, bool signed_now) {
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

}  // namespace pdfsig::diff
