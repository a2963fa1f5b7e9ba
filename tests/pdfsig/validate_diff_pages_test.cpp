// The modification analysis's rules of the page tree and the pages: the
// entries a page may gain with a new widget or annotation, writers' marks
// in the tree, and what a page inherits from the nodes above it.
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

using PagesAnalysis = Analysis;

TEST_F(PagesAnalysis, PageEntriesAndThePageTreesMarks) {
  // A tagged document whose page content is not marked: its structure
  // holds a note on the page, entered in the parent tree under key 1; the
  // page has no key of its own.
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}};
  const fs::path base = signed_file("pages", spec, [](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle root = d.q.getRoot(), page = d.page();
      return Objects{
          {n, "<< /Type /StructTreeRoot /K " + ref(n + 1) + " /ParentTree " + ref(n + 2) + " /ParentTreeNextKey 2 >>"},
          {n + 1, "<< /Type /StructElem /S /Document /P " + ref(n) + " /K [ " + ref(n + 3) + " ] >>"},
          {n + 2, "<< /Nums [ 1 " + ref(n + 3) + " ] >>"},
          {n + 3, "<< /Type /StructElem /S /Annot /P " + ref(n + 1) + " /Pg " + page.unparse() +
                      " /K << /Type /OBJR /Obj " + ref(n + 4) + " >> >>"},
          {n + 4, "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (a note) /StructParent 1 /P " +
                      page.unparse() + " >>"},
          {root.getObjectID(), edited(root, {{"/StructTreeRoot", ref(n)}, {"/MarkInfo", "<< /Marked true >>"}})},
          {page.getObjectID(), PdfObjects::with_ref(page, "/Annots", with_item(page.getKey("/Annots"), ref(n + 4)))}};
    });
  });
  // A second tagged note, its element after the first's, entered under
  // key 2; the page given the key `page_key`.
  auto tagged_note = [](const std::string& page_key) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        QPDFObjectHandle tree = d.q.getRoot().getKey("/StructTreeRoot"), page = d.page();
        QPDFObjectHandle document = tree.getKey("/K"), element = document.getKey("/K").getArrayItem(0);
        return Objects{
            {n, "<< /Type /Annot /Subtype /Text /Rect [40 10 60 30] /Contents (another) /StructParent 2 /P " +
                    page.unparse() + " >>"},
            {n + 1, "<< /Type /StructElem /S /Annot /P " + document.unparse() + " /Pg " + page.unparse() +
                        " /K << /Type /OBJR /Obj " + ref(n) + " >> >>"},
            {document.getObjectID(),
             PdfObjects::with_ref(document, "/K", with_item(document.getKey("/K"), ref(n + 1)))},
            {tree.getKey("/ParentTree").getObjectID(),
             "<< /Nums [ 1 " + element.unparse() + " 2 " + ref(n + 1) + " ] >>"},
            {tree.getObjectID(), PdfObjects::with(tree, "/ParentTreeNextKey", "4")},
            {page.getObjectID(),
             edited(page, {{"/Annots", with_item(page.getKey("/Annots"), ref(n))}, {"/StructParents", page_key}})}};
      });
    };
  };
  // The page, or the page tree's root, given `key` `value`.
  auto page_with = [](const std::string& key, const std::string& value) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        return Objects{{d.page().getObjectID(), PdfObjects::with(d.page(), key, value)}};
      });
    };
  };
  auto tree_with = [](const std::string& key, const std::string& value) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        QPDFObjectHandle pages = d.q.getRoot().getKey("/Pages");
        return Objects{{pages.getObjectID(), PdfObjects::with(pages, key, value)}};
      });
    };
  };
  std::vector<Row> rows = {
      {"a new signature's widget brings the page a tab order and a key into the parent tree",
       new_signature("Later", "<< /Type /Sig " + SEALED + " >>", INVISIBLE, false, " /Tabs /S /StructParents 7"),
       "FORM_FILLING"},
      {"a tab order given to the page without a new widget", page_with("/Tabs", "/R"), "OTHER"},
      {"a tagged note brings the page a key into the parent tree", tagged_note("3"), "ANNOTATIONS"},
      {"a tagged note brings the page the key of the first note's entry", tagged_note("1"), "OTHER"},
      {"a key given to the page without a new widget or annotation", page_with("/StructParents", "3"), "OTHER"},
      {"a writer's mark in the page tree's root", tree_with("/ITXT", "(5.0.0)"), "LTA_UPDATES"},
      {"the page tree's own entries changed", tree_with("/Rotate", "90"), "OTHER"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(PagesAnalysis, PagesShowWhatTheyInherit) {
  // The page takes its resources and media box from the node above it:
  // from an inner node of the page tree; or, in the second file, from a node
  // that only the page's /Parent names (a viewer that climbs from the page
  // finds it, one that walks down the tree finds the root's instead).
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}};
  auto inheriting = [](bool listed) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        QPDFObjectHandle pages = d.q.getRoot().getKey("/Pages"), page = d.page();
        std::string resources = page.getKey("/Resources").unparse();
        Objects o{{n, resources},
                  {n + 1, "<< /Type /Pages /Parent " + pages.unparse() + " /Kids [ " + page.unparse() +
                              " ] /Count 1 /Resources " + ref(n) + " /MediaBox [0 0 612 792] >>"},
                  {page.getObjectID(), "<< /Type /Page /Parent " + ref(n + 1) + " /Contents " +
                                           page.getKey("/Contents").unparse() + " /Annots " +
                                           page.getKey("/Annots").unparse() + " >>"}};
        o[pages.getObjectID()] = listed ? PdfObjects::with_ref(pages, "/Kids", "[ " + ref(n + 1) + " ]")
                                        : edited(pages, {{"/Resources", resources}, {"/MediaBox", "[0 0 612 792]"}});
        return o;
      });
    };
  };
  // The inner node (the page's /Parent) and its resources.
  auto node_of = [](PdfObjects& d) { return d.page().getKey("/Parent"); };
  auto courier = [&](PdfObjects& d) {
    return Objects{{node_of(d).getKey("/Resources").getObjectID(),
                    "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Courier >> >> >>"}};
  };
  const Row later{"a later signature", new_signature("Later", "<< /Type /Sig " + SEALED + " >>"), "FORM_FILLING"};
  const Row redefined{"the node's resource dictionary redefined", [&](const fs::path& f) { update(f, courier); },
                      "OTHER"};
  const Row media_box{
      "the node's media box changed",
      [&](const fs::path& f) {
        update(f, [&](PdfObjects& d) {
          return Objects{{node_of(d).getObjectID(), PdfObjects::with(node_of(d), "/MediaBox", "[0 0 300 300]")}};
        });
      },
      "OTHER"};
  const Row mark{"a writer's mark in the node",
                 [&](const fs::path& f) {
                   update(f, [&](PdfObjects& d) {
                     return Objects{{node_of(d).getObjectID(), PdfObjects::with(node_of(d), "/ITXT", "(5.0.0)")}};
                   });
                 },
                 "LTA_UPDATES"};
  {
    SCOPED_TRACE("an inner node of the tree");
    run(this, signed_file("inner", spec, inheriting(true)), {later, mark, redefined, media_box},
        [this](const fs::path& f) { return summary(f); });
  }
  {
    // No writer touches a node outside the tree: a mark there is unexplained too.
    SCOPED_TRACE("a node only the page's /Parent names");
    Row unlisted_mark = mark;
    unlisted_mark.level = "OTHER";
    run(this, signed_file("unlisted", spec, inheriting(false)), {later, unlisted_mark, redefined, media_box},
        [this](const fs::path& f) { return summary(f); });
  }
  // The inner node replaced in the tree by a new one with other resources.
  fs::path replaced = copy(signed_file("inner", spec, inheriting(true)), "inner_replaced.pdf");
  update(replaced, [&](PdfObjects& d) {
    int n = d.size();
    QPDFObjectHandle pages = d.q.getRoot().getKey("/Pages"), node = node_of(d);
    return Objects{
        {n,
         edited(node, {{"/Resources", "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Courier >> >> >>"}})},
        {pages.getObjectID(), PdfObjects::with_ref(pages, "/Kids", "[ " + ref(n) + " ]")}};
  });
  EXPECT_EQ(summary(replaced), extended("OTHER"));
}

}  // namespace
