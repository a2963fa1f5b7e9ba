// The modification analysis's rules of annotations: new widgets judged by
// what they draw, and what a certification level allows of them.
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

using AnnotationsAnalysis = Analysis;

// The rows add the same field object and differ only in the widget text, so a difference between
// the two expected levels can come only from what the widget draws.
TEST_F(AnnotationsAnalysis, EmptySignatureFieldsAddedDrawingOrNot) {
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}};
  const fs::path base = signed_file("empty_fields", spec, nullptr);
  // A signature field prepared for a later signer, its widget as `widget` says.
  auto empty_signature = [](const std::string& widget) {
    // The change is kept in a row and called later by run, so the widget text is captured by
    // value. A reference to the parameter would dangle by then.
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        std::string w = widget;
        // The mark {ap} is four characters long and gives way to a reference to object n + 1, the
        // appearance stream below. A widget without the mark is used unchanged, and the stream is
        // still written but not named by this field.
        if (std::size_t at = w.find("{ap}"); at != std::string::npos) w.replace(at, 4, ref(n + 1));
        Objects o{
            {n, "<< /FT /Sig /T (Empty) /Type /Annot /Subtype /Widget " + w + " /P " + d.page().unparse() + " >>"},
            {n + 1, STREAM_SHOWN}};
        add_to_form(d, o, n);
        return o;
      });
    };
  };
  run(this, base,
      {{"an empty signature field added, drawing nothing", empty_signature(INVISIBLE), "FORM_FILLING"},
       {"an empty signature field added whose widget shows an appearance", empty_signature(VISIBLE), "ANNOTATIONS"}},
      [this](const fs::path& f) { return summary(f); });
}

TEST_F(AnnotationsAnalysis, CertificationLevelsAllowWhatDrawsNothing) {
  // A certification in the signed revision (the catalog's /Perms names a
  // DocMDP signature dictionary with the permission), a text field and a
  // prepared signature field that shows an appearance.
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}, {"Prepared", "/Sig", true, {}}};
  // The permission goes into the file name as well, giving "certified1" and "certified2", so both
  // bases can exist side by side. The dictionary made here is reached through /Perms alone, as no
  // field has it for its /V. It carries the permission and no signed bytes.
  auto certified = [&](int p) {
    return signed_file("certified" + std::to_string(p), spec, [p](const fs::path& f) {
      update(f, [p](PdfObjects& d) {
        int n = d.size();
        QPDFObjectHandle root = d.q.getRoot(), prepared = d.field("Prepared");
        return Objects{{n,
                        "<< /Type /Sig /Reference [ << /Type /SigRef /TransformMethod /DocMDP /TransformParams "
                        "<< /Type /TransformParams /P " +
                            std::to_string(p) + " /V /1.2 >> >> ] >>"},
                       {n + 1, STREAM_SHOWN},
                       {root.getObjectID(), PdfObjects::with_ref(root, "/Perms", "<< /DocMDP " + ref(n) + " >>")},
                       {prepared.getObjectID(),
                        edited(prepared, {{"/Rect", "[100 100 200 120]"}, {"/AP", "<< /N " + ref(n + 1) + " >>"}})}};
      });
    });
  };
  const std::string later = "<< /Type /Sig " + SEALED + " >>",
                    stamp = "<< /Type /DocTimeStamp /SubFilter /ETSI.RFC3161 " + SEALED + " >>";
  auto stamp_with = [&](const std::string& widget) { return new_signature("Stamp", stamp, widget); };
  // Level and permission are expected separately because one does not settle the other: an
  // invisible new signature is FORM_FILLING under both certifications, yet it is illegal at /P 1
  // and acceptable at /P 2.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string level;
    bool allowed;
  };
  // Each case changes its own copy of the base, so no case sees another's update. The count starts
  // again with each call, so the cases of the second call use the file names of the first.
  auto check = [&](const fs::path& base, const std::vector<Case>& cases) {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fs::path f = copy(base, "certified_row" + std::to_string(++n) + ".pdf");
      c.change(f);
      // For LTA_UPDATES with allowed set, the expected text is
      // "INTACT:TRUSTED,EXTENDED_WITH_LTA_UPDATES,ACCEPTABLE_MODIFICATIONS". The signature stays
      // intact and trusted even where the modification is illegal.
      EXPECT_EQ(summary(f), "INTACT:TRUSTED,EXTENDED_WITH_" + c.level +
                                (c.allowed ? ",ACCEPTABLE_MODIFICATIONS" : ",ILLEGAL_MODIFICATIONS"));
    }
  };
  {
    SCOPED_TRACE("/P 1: validation data and time-stamps that draw nothing");
    // The /F values are sums of PDF annotation flags: 2 is hidden, 4 is print and 32 is no view.
    // So 6 is hidden though printable, 32 appears neither on screen nor on paper, and 36 = 32 + 4
    // still prints, which is why it counts as drawing. The rectangle from x 300 to x 300 has no
    // width, so its appearance has nowhere to show.
    check(certified(1),
          {
              {"an invisible document time-stamp", stamp_with(INVISIBLE), "LTA_UPDATES", true},
              {"a document time-stamp that shows an appearance", stamp_with(VISIBLE), "OTHER", false},
              {"one hidden", stamp_with("/Rect [300 100 400 120] /F 6 /AP << /N {ap} >>"), "LTA_UPDATES", true},
              {"one neither viewed nor printed", stamp_with("/Rect [300 100 400 120] /F 32 /AP << /N {ap} >>"),
               "LTA_UPDATES", true},
              {"one not viewed but printed", stamp_with("/Rect [300 100 400 120] /F 36 /AP << /N {ap} >>"), "OTHER",
               false},
              {"one with an appearance in an empty rectangle",
               stamp_with("/Rect [300 100 300 120] /F 4 /AP << /N {ap} >>"), "LTA_UPDATES", true},
              // MuPDF marks the rectangle of a time-stamp's widget, appearance or not.
              {"one with a rectangle and no appearance", stamp_with("/Rect [300 100 400 120] /F 4"), "OTHER", false},
              {"an invisible signature", new_signature("Later", later), "FORM_FILLING", false},
          });
  }
  {
    SCOPED_TRACE("/P 2: filling in and signing the fields there are, new fields that draw nothing");
    // A new field that shows an appearance is OTHER here, while without a certification the same
    // kind of change is expected to be FORM_FILLING. Signing the prepared field stays allowed
    // because its widget already showed that appearance when the document was certified.
    check(certified(2),
          {
              {"an invisible signature", new_signature("Later", later), "FORM_FILLING", true},
              {"a signature that shows an appearance", new_signature("Later", later, VISIBLE), "OTHER", false},
              {"a document time-stamp that shows an appearance", stamp_with(VISIBLE), "OTHER", false},
              {"the prepared field signed, its appearance as it was",
               [](const fs::path& f) {
                 // The closing argument true goes with the updates that bring in a SEALED
                 // signature value. The text field's update below adds none and leaves it out.
                 update(
                     f,
                     [](PdfObjects& d) {
                       int n = d.size();
                       QPDFObjectHandle field = d.field("Prepared");
                       return Objects{{field.getObjectID(), PdfObjects::with_ref(field, "/V", ref(n))},
                                      {n, "<< /Type /Sig " + SEALED + " >>"}};
                     },
                     true);
               },
               "FORM_FILLING", true},
              {"a text field filled",
               [](const fs::path& f) {
                 update(f, [](PdfObjects& d) {
                   return Objects{{d.field("Name").getObjectID(), PdfObjects::with(d.field("Name"), "/V", "(Mario)")}};
                 });
               },
               "FORM_FILLING", true},
          });
  }
}

}  // namespace
