// The modification analysis's rules of a tagged document's structure tree:
// elements and parent tree entries that follow widgets and annotations as
// they come and go, and nothing else.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pdfsig/validate.h"
#include "support/modifications.h"
#include "support/pdfs.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

using StructureAnalysis = Analysis;

// Two rows share one base and differ in a single flag. The first adds a widget with its element
// and parent tree entry and expects FORM_FILLING. The second makes the same additions and also
// touches the paragraph's element, so that change alone accounts for OTHER.
TEST_F(StructureAnalysis, TaggedDocumentGainsTheNewWidgetsElement) {
  // A tagged document: a structure tree with one paragraph and its parent tree.
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}};
  // The callback builds the structure tree before signing, so the paragraph's element and parent
  // tree entry 0 belong to the signed structure that the later updates are compared with.
  const fs::path base = signed_file("tagged", spec, [](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      // New objects are numbered from d.size() on: n is the tree's root, n + 1 the document
      // element, n + 2 the parent tree and n + 3 the paragraph. The page's /StructParents 0 leads
      // to the array under key 0, and the paragraph's /K 0, a marked content number, is its index
      // in that array.
      int n = d.size();
      QPDFObjectHandle root = d.q.getRoot(), page = d.page();
      return Objects{
          {n, "<< /Type /StructTreeRoot /K " + ref(n + 1) + " /ParentTree " + ref(n + 2) + " /ParentTreeNextKey 1 >>"},
          {n + 1, "<< /Type /StructElem /S /Document /P " + ref(n) + " /K [ " + ref(n + 3) + " ] >>"},
          {n + 2, "<< /Nums [ 0 [ " + ref(n + 3) + " ] ] >>"},
          {n + 3, "<< /Type /StructElem /S /P /P " + ref(n + 1) + " /Pg " + page.unparse() + " /K 0 >>"},
          {root.getObjectID(), edited(root, {{"/StructTreeRoot", ref(n)}, {"/MarkInfo", "<< /Marked true >>"}})},
          {page.getObjectID(), PdfObjects::with(page, "/StructParents", "0")}};
    });
  });
  // A later signature whose widget is tagged: an element under the document
  // element, entered in a new parent tree (with the old entry copied).
  auto tag_new_widget = [](bool alter_paragraph) {
    // Captured by copy, because the returned function runs after tag_new_widget has returned and
    // its parameter is gone.
    return [=](const fs::path& f) {
      update(
          f,
          [&](PdfObjects& d) {
            int n = d.size();
            QPDFObjectHandle tree = d.q.getRoot().getKey("/StructTreeRoot");
            // This relies on the base's shape: the root's /K is one reference, not an array, and
            // the document element's /K is an array with the paragraph first.
            QPDFObjectHandle document = tree.getKey("/K"), paragraph = document.getKey("/K").getArrayItem(0);
            // The links must close a circle: widget n has /StructParent 1, key 1 of the new parent
            // tree gives element n + 2, and that element's /OBJR points back to n. Key 1 is the
            // base's /ParentTreeNextKey, which moves on to 2. Entry 0 was an array written inside
            // the tree and is now object n + 3 with the same content, so the expected level also
            // requires that this change of form is accepted.
            Objects o{
                {n, "<< /FT /Sig /T (Later) /Type /Annot /Subtype /Widget /Rect [0 0 10 10] /F 4 /StructParent 1 /P " +
                        d.page().unparse() + " /V " + ref(n + 1) + " >>"},
                {n + 1, "<< /Type /Sig " + SEALED + " >>"},
                {n + 2, "<< /Type /StructElem /S /Form /P " + document.unparse() + " /Pg " + d.page().unparse() +
                            " /K << /Type /OBJR /Obj " + ref(n) + " >> >>"},
                {n + 3, "[ " + paragraph.unparse() + " ]"},
                {n + 4, "<< /Nums [ 0 " + ref(n + 3) + " 1 " + ref(n + 2) + " ] >>"},
                {tree.getObjectID(), edited(tree, {{"/ParentTree", ref(n + 4)}, {"/ParentTreeNextKey", "2"}})},
                {document.getObjectID(),
                 PdfObjects::with_ref(document, "/K", with_item(document.getKey("/K"), ref(n + 2)))}};
            // The paragraph keeps its place in the kids and in the parent tree; only its own
            // dictionary gains an entry.
            if (alter_paragraph) o[paragraph.getObjectID()] = PdfObjects::with(paragraph, "/Alt", "(changed)");
            // Object n is field and widget in one dictionary, so the number that the structure
            // element points to is also the one handed to the form.
            add_to_form(d, o, n);
            return o;
          },
          true);
    };
  };
  run(this, base,
      {{"the structure tree grows by the new widget's element", tag_new_widget(false), "FORM_FILLING"},
       {"an element of the signed structure changed as well", tag_new_widget(true), "OTHER"}},
      [this](const fs::path& f) { return summary(f); });
}

TEST_F(StructureAnalysis, TaggedDocumentAnnotationsComeAndGo) {
  // A tagged document whose page holds a note: the note has a structure
  // element of its own, entered in the parent tree beside the paragraph's.
  PdfSpec spec;
  // The spec names no fields and the callback sets /Annots to the note alone, so the note stands
  // first and the signature's widget comes after it. tree_of depends on that order.
  const fs::path base = signed_file("tagged_note", spec, [](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle root = d.q.getRoot(), page = d.page();
      // Key 0 holds an array because it serves a page's marked content, while key 1 holds a plain
      // reference because it serves one annotation: note n + 4 leads through key 1 to element n +
      // 5, whose /OBJR leads back.
      return Objects{
          {n, "<< /Type /StructTreeRoot /K " + ref(n + 1) + " /ParentTree " + ref(n + 2) + " /ParentTreeNextKey 2 >>"},
          {n + 1,
           "<< /Type /StructElem /S /Document /P " + ref(n) + " /K [ " + ref(n + 3) + " " + ref(n + 5) + " ] >>"},
          {n + 2, "<< /Nums [ 0 [ " + ref(n + 3) + " ] 1 " + ref(n + 5) + " ] >>"},
          {n + 3, "<< /Type /StructElem /S /P /P " + ref(n + 1) + " /Pg " + page.unparse() + " /K 0 >>"},
          {n + 4, "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (a note) /StructParent 1 /P " +
                      page.unparse() + " >>"},
          {n + 5, "<< /Type /StructElem /S /Annot /P " + ref(n + 1) + " /Pg " + page.unparse() +
                      " /K << /Type /OBJR /Obj " + ref(n + 4) + " >> >>"},
          {root.getObjectID(), edited(root, {{"/StructTreeRoot", ref(n)}, {"/MarkInfo", "<< /Marked true >>"}})},
          {page.getObjectID(), edited(page, {{"/StructParents", "0"}, {"/Annots", "[ " + ref(n + 4) + " ]"}})}};
    });
  });
  // Here root is the structure tree's root, not the catalog as in the callback above; note is the
  // annotation and element its structure element.
  struct Tree {
    QPDFObjectHandle root, document, parents, paragraph, note, element;
  };
  // Kids and annotations are found by position, which holds only for the base's order. After an
  // update with the kids {new} {p} {e}, item 0 would be the new element and not the paragraph.
  auto tree_of = [](PdfObjects& d) {
    Tree t;
    t.root = d.q.getRoot().getKey("/StructTreeRoot");
    t.document = t.root.getKey("/K");
    t.parents = t.root.getKey("/ParentTree");
    t.paragraph = t.document.getKey("/K").getArrayItem(0);
    t.element = t.document.getKey("/K").getArrayItem(1);
    t.note = d.page().getKey("/Annots").getArrayItem(0);
    return t;
  };
  // The note and its element taken out: from the page, the document
  // element's kids and the parent tree; freed, or left unreferenced.
  auto remove_note = [&](bool free, const std::string& kids) {
    // The copy matters for kids: it refers to a string made for the call, which no longer exists
    // when the row runs.
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        Tree t = tree_of(d);
        // Kids given as [ ] are not empty text, so they replace the default and drop the
        // paragraph's element as well, although the parent tree below still lists it under key 0.
        std::string document_kids = kids.empty() ? "[ " + t.paragraph.unparse() + " ]" : kids;
        std::string annots = "[";  // the signature's widget stays
        for (QPDFObjectHandle a : d.page().getKey("/Annots").aitems()) {
          if (!(a.getObjGen() == t.note.getObjGen())) annots += " " + a.unparse();
        }
        Objects o{{d.page().getObjectID(), PdfObjects::with_ref(d.page(), "/Annots", annots + " ]")},
                  {t.document.getObjectID(), PdfObjects::with_ref(t.document, "/K", document_kids)},
                  {t.parents.getObjectID(), "<< /Nums [ 0 [ " + t.paragraph.unparse() + " ] ] >>"}};
        // Without this step both objects stay in the file and the element still points to the
        // note, but the page, the document element and the parent tree no longer lead to them.
        if (free) {
          o[t.note.getObjectID()] = "";
          o[t.element.getObjectID()] = "";
        }
        return o;
      });
    };
  };
  // A second note (its element new) under `key`, the document element's
  // kids and the parent tree's numbers as `kids` and `nums` say ({p}: the
  // paragraph's element, {e}: the note's, {new}: the new one's); with
  // `replace`, the note and its element freed.
  auto second_note = [&](const std::string& kids, int key, const std::string& nums, bool replace) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        Tree t = tree_of(d);
        // With the paragraph at 9 0 R, the note's element at 11 0 R and n = 20, {p} {e} {new}
        // becomes 9 0 R 11 0 R 21 0 R. Each search starts again at the front and still ends, since
        // a reference contains no mark.
        auto filled = [&](std::string text) {
          for (auto [mark, value] :
               {std::pair{std::string("{p}"), t.paragraph.unparse()},
                std::pair{std::string("{e}"), t.element.unparse()}, std::pair{std::string("{new}"), ref(n + 1)}}) {
            for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
              text.replace(at, mark.size(), value);
            }
          }
          return text;
        };
        std::string annots = "[";
        for (QPDFObjectHandle a : d.page().getKey("/Annots").aitems()) {
          if (!replace || !(a.getObjGen() == t.note.getObjGen())) annots += " " + a.unparse();
        }
        // The new note's key and the parent tree's numbers come from separate arguments, so a row
        // can make them clash: with key 1 and no replacement, both notes carry /StructParent 1
        // while the entry leads to the new element only. /ParentTreeNextKey becomes 3 even where
        // the highest key is 1, as in the replacing row, which still expects ANNOTATIONS.
        Objects o{{n, "<< /Type /Annot /Subtype /Text /Rect [40 10 60 30] /Contents (another) /StructParent " +
                          std::to_string(key) + " /P " + d.page().unparse() + " >>"},
                  {n + 1, "<< /Type /StructElem /S /Annot /P " + t.document.unparse() + " /Pg " + d.page().unparse() +
                              " /K << /Type /OBJR /Obj " + ref(n) + " >> >>"},
                  {d.page().getObjectID(), PdfObjects::with_ref(d.page(), "/Annots", annots + " " + ref(n) + " ]")},
                  {t.document.getObjectID(), PdfObjects::with_ref(t.document, "/K", "[ " + filled(kids) + " ]")},
                  {t.parents.getObjectID(), "<< /Nums [ " + filled(nums) + " ] >>"},
                  {t.root.getObjectID(), PdfObjects::with(t.root, "/ParentTreeNextKey", "3")}};
        if (replace) {
          o[t.note.getObjectID()] = "";
          o[t.element.getObjectID()] = "";
        }
        return o;
      });
    };
  };
  // The rows on reading order use the same parent tree and differ only in the kids: {new} {p} {e}
  // keeps the paragraph before the note, {e} {new} {p} reverses the two signed elements.
  std::vector<Row> rows = {
      {"a second note added with its element and parent tree entry",
       second_note("{p} {e} {new}", 2, "0 [ {p} ] 1 {e} 2 {new}", false), "ANNOTATIONS"},
      {"a second note added, its element before the paragraph's in reading order",
       second_note("{new} {p} {e}", 2, "0 [ {p} ] 1 {e} 2 {new}", false), "ANNOTATIONS"},
      {"the note removed and another added in its place, under its key",
       second_note("{p} {new}", 1, "0 [ {p} ] 1 {new}", true), "ANNOTATIONS"},
      {"a second note added under the key of the note that stays",
       second_note("{p} {e} {new}", 1, "0 [ {p} ] 1 {new}", false), "OTHER"},
      {"a second note added, the paragraph's element moved after the note's",
       second_note("{e} {new} {p}", 2, "0 [ {p} ] 1 {e} 2 {new}", false), "OTHER"},
      {"the note removed with its element and parent tree entry, both freed", remove_note(true, ""), "ANNOTATIONS"},
      {"the note removed with its element and parent tree entry, both left unreferenced", remove_note(false, ""),
       "ANNOTATIONS"},
      {"the note's element removed while the note stays",
       [&](const fs::path& f) {
         // Only the kids change: the note stays on the page with /StructParent 1, and key 1 still
         // names the element that the document element no longer lists.
         update(f, [&](PdfObjects& d) {
           Tree t = tree_of(d);
           return Objects{
               {t.document.getObjectID(), PdfObjects::with_ref(t.document, "/K", "[ " + t.paragraph.unparse() + " ]")}};
         });
       },
       "OTHER"},
      {"the paragraph's element removed with the note's", remove_note(true, "[ ]"), "OTHER"},
      {"an element added that marks page content, not an annotation",
       [&](const fs::path& f) {
         // The new element's /K 1 is a marked content number instead of an /OBJR, and the page
         // gains no annotation that could account for it.
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           Tree t = tree_of(d);
           return Objects{
               {n, "<< /Type /StructElem /S /P /P " + t.document.unparse() + " /Pg " + d.page().unparse() + " /K 1 >>"},
               {t.document.getObjectID(),
                PdfObjects::with_ref(t.document, "/K", with_item(t.document.getKey("/K"), ref(n)))}};
         });
       },
       "OTHER"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

}  // namespace
