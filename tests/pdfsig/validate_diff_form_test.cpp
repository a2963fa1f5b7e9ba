// The modification analysis's rules of the form: fields filled, signed and
// added; appearances that change only with their fields' values and are
// not shared with what stays; signature values copied into new fields;
// field locks; the form's default resources.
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

using FormAnalysis = Analysis;

TEST_F(FormAnalysis, FieldsFilledSignedAndAdded) {
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}, {"Prepared", "/Sig", true, {}}};
  const fs::path base = signed_file("form", spec, nullptr);
  const std::string later = "<< /Type /Sig " + SEALED + " >>";
  // The text field Name given `entries`.
  auto name_with = [](const std::vector<std::pair<std::string, std::string>>& entries) {
    // The entries are copied into the change because the braced list they come from is gone before
    // run calls it. Entries that are not listed keep their signed values.
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        return Objects{{d.field("Name").getObjectID(), edited(d.field("Name"), entries)}};
      });
    };
  };
  // The /DA rows show that new text settings pass only together with a new value. In /Ff, 1 is the
  // read-only bit, and 8193 = 8192 + 1 adds the password bit, which changes how the kept value is
  // shown and so is OTHER.
  std::vector<Row> rows = {
      {"a text field filled", name_with({{"/V", "(Mario)"}}), "FORM_FILLING"},
      {"a text field filled, its text settings (/DA) set anew",
       name_with({{"/V", "(Mario)"}, {"/DA", "(/Helv 10 Tf 0 g)"}}), "FORM_FILLING"},
      {"a text field's /DA changed, its value not", name_with({{"/DA", "(/Helv 40 Tf 1 0 0 rg)"}}), "OTHER"},
      {"a text field made read-only, as a signature that locks it does", name_with({{"/Ff", "1"}}), "FORM_FILLING"},
      {"a text field made a password field, its value kept", name_with({{"/Ff", "8193"}}), "OTHER"},
      {"the prepared signature field signed, its annotation flags set",
       [](const fs::path& f) {
         update(
             f,
             [](PdfObjects& d) {
               int n = d.size();
               QPDFObjectHandle field = d.field("Prepared");
               // The annotation flags 132 = 128 + 4 mean locked and print. They are set in the
               // same rewrite that gives the field its value, so the field object changes once.
               std::string signed_field = edited(field, {{"/F", "132"}, {"/V", ref(n)}});
               return Objects{{field.getObjectID(), signed_field},
                              {n, "<< /Type /Sig /Filter /Adobe.PPKLite " + SEALED + " >>"}};
             },
             true);
       },
       "FORM_FILLING"},
      {"a new signature field", new_signature("Later", later), "FORM_FILLING"},
      {"a new signature field whose widget shows an appearance", new_signature("Later", later, VISIBLE),
       "FORM_FILLING"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(FormAnalysis, ANewSignaturesOwnResourcesAreItsOwn) {
  // Signing tools that draw a signature's appearance in layers (/N draws
  // /FRM, which draws the text in a new font) may give the new field
  // default resources of its own naming those objects.
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}};
  const fs::path base = signed_file("own_resources", spec, nullptr);
  // `entries` in the new widget, naming with {frm} its appearance's inner
  // form, with {font} its font, with {page font} the page's, with {object}
  // an object of its own whose body is `object`.
  auto layered = [](const std::string& entries, const std::string& object = "") {
    return [=](const fs::path& f) {
      update(
          f,
          [&](PdfObjects& d) {
            // The numbers are fixed offsets from n: the field, its value at n + 1, the outer
            // appearance at n + 2, the inner form at n + 3, the font at n + 4 and the optional
            // extra object at n + 5. The marks below are resolved by these offsets, so moving an
            // object means changing both places.
            int n = d.size();
            auto filled = [&](std::string text) {
              for (auto [mark, value] :
                   {std::pair{std::string("{frm}"), ref(n + 3)}, std::pair{std::string("{font}"), ref(n + 4)},
                    std::pair{std::string("{object}"), ref(n + 5)},
                    std::pair{std::string("{page font}"),
                              d.page().getKey("/Resources").getKey("/Font").getKey("/F1").unparse()}}) {
                // Each occurrence is replaced, and the search ends because a reference such as "12
                // 0 R" never contains a mark. The mark {font} is not found inside {page font},
                // since there the brace stands before "page", so the order of the marks does not
                // matter.
                for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
                  text.replace(at, mark.size(), value);
                }
              }
              return text;
            };
            // The length is taken from the data itself, without the line break that precedes
            // endstream, so the content can be edited without counting bytes.
            auto form = [](const std::string& held, const std::string& data) {
              return "<< /Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources " + held + " /Length " +
                     std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
            };
            Objects o{{n, "<< /FT /Sig /T (Later) /Type /Annot /Subtype /Widget /Rect [300 100 400 120] /F 4 /P " +
                              d.page().unparse() + " /V " + ref(n + 1) + " /AP << /N " + ref(n + 2) + " >> " +
                              filled(entries) + " >>"},
                      {n + 1, "<< /Type /Sig " + SEALED + " >>"},
                      {n + 2, form("<< /XObject << /FRM " + ref(n + 3) + " >> >>", "/FRM Do")},
                      {n + 3, form("<< /Font << /F2 " + ref(n + 4) + " >> >>", "BT /F2 9 Tf (Signed) Tj ET")},
                      {n + 4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>"}};
            // The extra object may use the marks too, which lets one resource text serve both as a
            // direct /DR and as an object of its own. With no text given, n + 5 is not written, so
            // {object} must not be used then.
            if (!object.empty()) o[n + 5] = filled(object);
            add_to_form(d, o, n);
            return o;
          },
          true);
    };
  };
  // The page's font redefined as well.
  auto and_page_font = [](const std::function<void(const fs::path&)>& change) {
    // The wrapped change runs first and the font is redefined in a second update. By then the new
    // field's /DR already names the page's font, and the test is that this naming does not turn
    // the signed page's font into the new field's property.
    return [=](const fs::path& f) {
      change(f);
      update(f, [](PdfObjects& d) {
        QPDFObjectHandle font = d.page().getKey("/Resources").getKey("/Font").getKey("/F1");
        return Objects{{font.getObjectID(), "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"}};
      });
    };
  };
  const std::string own = "<< /XObject << /FRM {frm} >> /Font << /F2 {font} >> >>";
  std::vector<Row> rows = {
      {"its widget's own /DR names its appearance's objects", layered("/DR " + own), "FORM_FILLING"},
      {"the same /DR, an object of its own", layered("/DR {object}", own), "FORM_FILLING"},
      // Not resources, but what a new object names besides its appearance
      // is shown by no object of the signed revision.
      {"its widget's /MK names its appearance's inner form as an icon", layered("/MK << /I {frm} >>"), "FORM_FILLING"},
      {"its /DR names the page's font too, which is redefined",
       and_page_font(layered("/DR << /Font << /F1 {page font} /F2 {font} >> >>")), "OTHER"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(FormAnalysis, AppearancesChangedUnderUnchangedFields) {
  // Two text fields whose widgets show the same appearance stream, as a
  // direct /AP; two that share one indirect /AP dictionary; two that share
  // a dictionary of appearances by state; one with a dictionary by state
  // of its own.
  PdfSpec spec;
  // A and B name stream n from direct /AP dictionaries, C and D share dictionary n + 2, and E and
  // F share the dictionary by state n + 3. H has the dictionary n + 6 to itself, but its two
  // streams are the ones E and F use, so a row may rewrite H's dictionary but not those streams.
  for (const char* name : {"A", "B", "C", "D", "E", "F", "H"}) spec.fields.push_back({name, "/Tx", true, {}});
  const fs::path base = signed_file("shared", spec, [](const fs::path& f) {
    update(f, [&](PdfObjects& d) {
      int n = d.size();
      auto stream = [](const std::string& text) {
        std::string data = "BT (" + text + ") Tj ET";
        return "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length " + std::to_string(data.size()) +
               " >>\nstream\n" + data + "\nendstream";
      };
      // An empty state leaves /AS out, as suits an /AP whose /N is a single stream. The fields
      // with appearances by state start at /Off.
      auto with_ap = [&](const char* name, const std::string& ap, const std::string& state = "") {
        QPDFObjectHandle field = d.field(name);
        return state.empty() ? PdfObjects::with_ref(field, "/AP", ap) : edited(field, {{"/AP", ap}, {"/AS", state}});
      };
      return Objects{{n, stream("shown")},
                     {n + 1, stream("shown too")},
                     {n + 2, "<< /N " + ref(n + 1) + " >>"},
                     {n + 3, "<< /Yes " + ref(n + 4) + " /Off " + ref(n + 5) + " >>"},
                     {n + 4, stream("yes")},
                     {n + 5, stream("off")},
                     {n + 6, "<< /Yes " + ref(n + 4) + " /Off " + ref(n + 5) + " >>"},
                     {d.field("A").getObjectID(), with_ap("A", "<< /N " + ref(n) + " >>")},
                     {d.field("B").getObjectID(), with_ap("B", "<< /N " + ref(n) + " >>")},
                     {d.field("C").getObjectID(), with_ap("C", ref(n + 2))},
                     {d.field("D").getObjectID(), with_ap("D", ref(n + 2))},
                     {d.field("E").getObjectID(), with_ap("E", "<< /N " + ref(n + 3) + " >>", "/Off")},
                     {d.field("F").getObjectID(), with_ap("F", "<< /N " + ref(n + 3) + " >>", "/Off")},
                     {d.field("H").getObjectID(), with_ap("H", "<< /N " + ref(n + 6) + " >>", "/Off")}};
    });
  });
  // The length is written out: "BT (other) Tj ET" has 16 bytes. Another text needs another
  // /Length, unless it is as long as this one, as "shown" is in the copied stream below.
  const std::string other_text =
      "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length 16 >>\nstream\nBT (other) Tj ET\nendstream";
  // A field already in `o` is left alone. The new text is made from the field as it stands in the
  // file, so writing it over an entry of `o` would lose whatever that entry had changed.
  auto fill = [](PdfObjects& d, const std::string& name, Objects& o) {
    QPDFObjectHandle f = d.field(name);
    if (!o.count(f.getObjectID())) o[f.getObjectID()] = PdfObjects::with(f, "/V", "(filled)");
  };
  std::vector<Row> rows = {
      {"a field filled with an appearance stream of its own",
       [&](const fs::path& f) {
         // A's reference moves to a new stream and the shared one stays as it was, so B shows what
         // it did before and the change belongs to A's new value alone.
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle a = d.field("A");
           Objects o{{n, other_text},
                     {a.getObjectID(), edited(a, {{"/V", "(filled)"}, {"/AP", "<< /N " + ref(n) + " >>"}})}};
           return o;
         });
       },
       "FORM_FILLING"},
      {"a field filled, the stream it shares with an unchanged field rewritten",
       [&](const fs::path& f) {
         // The shared stream is redefined under its old number. B's own object is untouched, yet B
         // now shows "other" with its value unchanged, and filling A does not account for that.
         update(f, [&](PdfObjects& d) {
           Objects o{{d.field("A").getKey("/AP").getKey("/N").getObjectID(), other_text}};
           fill(d, "A", o);
           return o;
         });
       },
       "OTHER"},
      {"an unchanged field's appearance stream rewritten",
       [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           return Objects{{d.field("A").getKey("/AP").getKey("/N").getObjectID(), other_text}};
         });
       },
       "OTHER"},
      {"a field filled, the /AP dictionary it shares with an unchanged field rewritten",
       [&](const fs::path& f) {
         // The same effect as with the shared stream, one step higher: C's /AP is a reference to
         // the dictionary that D names as well, so giving it a new /N changes D too.
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           Objects o{{n, other_text}, {d.field("C").getKey("/AP").getObjectID(), "<< /N " + ref(n) + " >>"}};
           fill(d, "C", o);
           return o;
         });
       },
       "OTHER"},
      {"a field filled, its shared /AP dictionary replaced by one of its own",
       [&](const fs::path& f) {
         // D keeps the old dictionary and its look, and the expected level is still OTHER. This
         // differs from the first row, where A's /AP was a direct dictionary and only the stream
         // in it was shared.
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle c = d.field("C");
           return Objects{{n, other_text},
                          {c.getObjectID(), edited(c, {{"/V", "(filled)"}, {"/AP", "<< /N " + ref(n) + " >>"}})}};
         });
       },
       "OTHER"},
      {"a field filled, the stream it shares rewritten, the other field given a copy of the old stream",
       [&](const fs::path& f) {
         // B would look as before, since the copy draws the same "shown" text under a new number.
         // But B's /AP entry has changed while B has no new value, and the analysis is expected to
         // refuse that.
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle shown = d.field("A").getKey("/AP").getKey("/N");
           Objects o{
               {shown.getObjectID(), other_text},
               {n,
                "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length 16 >>\nstream\nBT (shown) Tj "
                "ET\nendstream"},
               {d.field("B").getObjectID(), PdfObjects::with_ref(d.field("B"), "/AP", "<< /N " + ref(n) + " >>")}};
           fill(d, "A", o);
           return o;
         });
       },
       "OTHER"},
      {"a field filled, the dictionary by state it shares replaced by one of its own",
       [&](const fs::path& f) {
         // The shared object is here the dictionary under /N and not /AP itself. As with C, giving
         // E a dictionary of its own is OTHER, although F still names the old one.
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle e = d.field("E");
           return Objects{
               {n, other_text},
               {e.getObjectID(), edited(e, {{"/V", "(filled)"},
                                            {"/AP", "<< /N << /Yes " + ref(n) + " /Off " + ref(n) + " >> >>"},
                                            {"/AS", "/Yes"}})}};
         });
       },
       "OTHER"},
      {"a field filled, its own dictionary by state rewritten, its state switched",
       [&](const fs::path& f) {
         // H's dictionary is named by H alone, so it may be redefined in place as H is filled.
         // /Off keeps its old reference, and /Yes moves to a new stream instead of rewriting the
         // old one, which E and F also list.
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle h = d.field("H");
           return Objects{
               {n, other_text},
               {h.getKey("/AP").getKey("/N").getObjectID(),
                "<< /Yes " + ref(n) + " /Off " + h.getKey("/AP").getKey("/N").getKey("/Off").unparse() + " >>"},
               {h.getObjectID(), edited(h, {{"/V", "(filled)"}, {"/AS", "/Yes"}})}};
         });
       },
       "FORM_FILLING"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(FormAnalysis, AnAppearanceTheTrailerNamesToo) {
  // A later signature (sealed by hand) whose revision also gives field G
  // an /AP dictionary that the trailer names too: what that signature
  // signed uses the dictionary outside G.
  PdfSpec spec;
  spec.fields = {{"G", "/Tx", true, {}}, {"H", "/Tx", true, {}}};
  // The second signature is built by hand in a copy, so the file that signed_file returned stays
  // as it was. The copy is then the base that the rows below copy in turn.
  const fs::path base = copy(signed_file("by_trailer", spec, nullptr), "by_trailer_later.pdf");
  // The dictionary's number is kept outside the block because the trailer is edited as text later,
  // when the PdfObjects that supplied n is gone.
  int dictionary = 0;
  {
    PdfObjects d(base);
    int n = d.size();
    dictionary = n + 2;
    QPDFObjectHandle g = d.field("G");
    // G names its /AP dictionary by reference, n + 2, so that the trailer can name the very same
    // object. The new signature field has an empty rectangle and shows nothing itself.
    Objects o{{n, "<< /FT /Sig /T (Later) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " +
                      d.page().unparse() + " /V " + ref(n + 1) + " >>"},
              {n + 1, "<< /Type /Sig " + SEALED + " >>"},
              {n + 2, "<< /N " + ref(n + 3) + " >>"},
              {n + 3, STREAM_SHOWN},
              {g.getObjectID(), PdfObjects::with_ref(g, "/AP", ref(n + 2))}};
    add_to_form(d, o, n);
    d.q.closeInputSource();
    append_update(base, o);
  }
  std::string pdf = read_file(base);
  // The last trailer is that of the update just appended. "trailer\n<<" has 10 characters, so the
  // entry lands just inside its dictionary. The trailer follows the objects and the
  // cross-reference table, so the insertion moves none of the offsets recorded for them. It has to
  // come before seal, or the signature would not fit the bytes of the file.
  write_file(base, pdf.insert(pdf.rfind("trailer\n<<") + 10, " /Sneaky " + ref(dictionary)));
  seal(base);
  // The level the later signature's analysis gives.
  auto level = [](const fs::path& f) {
    // The last signature in the list is taken for the later one, which holds because no row adds
    // another. The list must not be empty, as the index is its size less one.
    pdfsig::Document doc(f, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    return std::string(pdfsig::to_string(pdfsig::analyse_modifications(doc, signatures, signatures.size() - 1).level));
  };
  // With nothing appended after the later signature there must be no modification to find. If this
  // fails, the hand-made base is wrong and the rows would prove nothing, so the test stops here.
  ASSERT_EQ(level(base), "NONE");
  const std::string other_text =
      "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length 16 >>\nstream\nBT (other) Tj ET\nendstream";
  const std::vector<Row> rows = {
      {"the other field filled",
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           return Objects{{d.field("H").getObjectID(), PdfObjects::with(d.field("H"), "/V", "(filled)")}};
         });
       },
       "FORM_FILLING"},
      {"G filled, its /AP dictionary redefined, the new trailer leaving it out",
       [&](const fs::path& f) {
         // The dictionary is redefined under its signed number, and the update's trailer no longer
         // has the extra entry. The analysis therefore has to look for uses of the dictionary in
         // the revision that was signed, and not just in the newest one.
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           return Objects{{n, other_text},
                          {d.field("G").getKey("/AP").getObjectID(), "<< /N " + ref(n) + " >>"},
                          {d.field("G").getObjectID(), PdfObjects::with(d.field("G"), "/V", "(filled)")}};
         });
       },
       "OTHER"},
      {"G filled, its /AP dictionary replaced by one of its own",
       [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle g = d.field("G");
           return Objects{{n, other_text},
                          {g.getObjectID(), edited(g, {{"/V", "(filled)"}, {"/AP", "<< /N " + ref(n) + " >>"}})}};
         });
       },
       "OTHER"},
  };
  int n = 0;
  // These rows have a loop of their own because they compare the bare level of the later
  // signature, where the other tests hand run the summary of the file.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::path f = copy(base, "by_trailer_row" + std::to_string(++n) + ".pdf");
    r.change(f);
    EXPECT_EQ(level(f), r.level);
  }
}

TEST_F(FormAnalysis, SignatureValuesCopiedIntoNewFields) {
  PdfSpec spec;
  const fs::path base = signed_file("copied", spec, nullptr);
  // New signature fields whose value is the signature's: a copy of its
  // dictionary, or the dictionary itself.
  auto copies = [](bool same_object) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        QPDFObjectHandle value = d.field("Signature1").getKey("/V");
        // With same_object set, two fields share one value object and nothing is written at n + 1.
        // Otherwise the new /V names n + 1, which must then be filled in below.
        Objects o{{n, "<< /FT /Sig /T (Copy) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " +
                          d.page().unparse() + " /V " + (same_object ? value.unparse() : ref(n + 1)) + " >>"}};
        // The resolved text holds the dictionary's entries and not a reference to it, so the copy
        // has the original's /ByteRange and /Contents and covers the same bytes.
        if (!same_object) o[n + 1] = value.unparseResolved();
        add_to_form(d, o, n);
        return o;
      });
    };
  };
  run(this, base,
      {{"a copy of the signature's value", copies(false), "OTHER"},
       {"the signature's own value", copies(true), "OTHER"}},
      [this](const fs::path& f) { return summary(f); });
  // The copy is listed as a signature of its own; it signs the revision
  // before the one that added it.
  fs::path f = copy(base, "copy_listed.pdf");
  copies(false)(f);
  EXPECT_EQ(summary(f, "Copy"), extended("OTHER"));
}

TEST_F(FormAnalysis, FieldLocksCoverAppearancesToo) {
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}, {"Locker", "/Sig", true, {}}};
  // The lock is put on the field before signing, so it is part of what is signed. The last
  // argument has Locker signed in place of the default field, Signature1, and the summary below
  // must ask for it by the same name.
  const fs::path base = signed_file(
      "locked", spec,
      [](const fs::path& f) {
        update(f, [](PdfObjects& d) {
          QPDFObjectHandle sig = d.field("Locker");
          return Objects{
              {sig.getObjectID(),
               PdfObjects::with(sig, "/Lock", "<< /Type /SigFieldLock /Action /Include /Fields [(Name)] >>")}};
        });
      },
      "Locker");
  fs::path f = copy(base, "locked_ap.pdf");
  // Name gets an appearance that draws "other" while its /V stays as it was, so a check of locked
  // values alone would miss the change.
  update(f, [](PdfObjects& d) {
    int n = d.size();
    QPDFObjectHandle name = d.field("Name");
    return Objects{
        {n, "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length 16 >>\nstream\nBT (other) Tj ET\nendstream"},
        {name.getObjectID(), PdfObjects::with_ref(name, "/AP", "<< /N " + ref(n) + " >>")}};
  });
  EXPECT_EQ(summary(f, "Locker"), extended("OTHER"));
}

TEST_F(FormAnalysis, ASignedSignatureKeepsItsAppearance) {
  // A prepared signature field showing one of two appearance states,
  // signed by our facility: what it shows is part of what was signed.
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}, {"Signature1", "/Sig", true, {}}};
  // The field has the name that signed_file signs by default, so the signature goes into this
  // prepared widget. Its resources are an object of their own, n + 1, which lets the last row
  // change the font without touching the stream or the page's font.
  const fs::path base = signed_file("visible", spec, [](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle sig = d.field("Signature1");
      std::string font = d.page().getKey("/Resources").getKey("/Font").getKey("/F1").unparse();
      const std::string shown = "BT /F1 10 Tf (Signed) Tj ET";
      return Objects{
          {n, "<< /Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources " + ref(n + 1) + " /Length " +
                  std::to_string(shown.size()) + " >>\nstream\n" + shown + "\nendstream"},
          {n + 1, "<< /Font << /F1 " + font + " >> >>"},
          {n + 2, "<< /Type /XObject /Subtype /Form /BBox [0 0 100 20] /Length 0 >>\nstream\n\nendstream"},
          {sig.getObjectID(), edited(sig, {{"/Rect", "[100 100 200 120]"},
                                           {"/AP", "<< /N << /Signed " + ref(n) + " /Blank " + ref(n + 2) + " >> >>"},
                                           {"/AS", "/Signed"}})}};
    });
  });
  // The field is looked up afresh in each opened file, as a qpdf handle belongs to the file it
  // came from and could not be carried over from one row to the next.
  auto signature = [](PdfObjects& d) { return d.field("Signature1"); };
  std::vector<Row> rows = {
      {"a later signature in a new field", new_signature("Later", "<< /Type /Sig " + SEALED + " >>"), "FORM_FILLING"},
      {"a text field filled",
       [](const fs::path& f) {
         update(f, [](PdfObjects& d) {
           return Objects{{d.field("Name").getObjectID(), PdfObjects::with(d.field("Name"), "/V", "(Mario)")}};
         });
       },
       "FORM_FILLING"},
      {"its appearance state switched",
       [&](const fs::path& f) {
         // Both states were signed, but only /Signed was showing. Switching /AS brings no new
         // content and still hides what the signer saw, so it is OTHER.
         update(f, [&](PdfObjects& d) {
           return Objects{{signature(d).getObjectID(), PdfObjects::with(signature(d), "/AS", "/Blank")}};
         });
       },
       "OTHER"},
      {"its appearance replaced",
       [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           return Objects{{n, STREAM_SHOWN},
                          {signature(d).getObjectID(), edited(signature(d), {{"/AP", "<< /N " + ref(n) + " >>"}})}};
         });
       },
       "OTHER"},
      {"its appearance replaced as a text field is filled",
       [&](const fs::path& f) {
         // Filling Name permits changes to Name's own look. It must not carry the change to the
         // signature's appearance made in the same update.
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           return Objects{{n, STREAM_SHOWN},
                          {signature(d).getObjectID(), edited(signature(d), {{"/AP", "<< /N " + ref(n) + " >>"}})},
                          {d.field("Name").getObjectID(), PdfObjects::with(d.field("Name"), "/V", "(Mario)")}};
         });
       },
       "OTHER"},
      {"the font of its appearance redefined",
       [&](const fs::path& f) {
         // The stream, the field and the page's font all keep their objects. Only the resource
         // dictionary between them changes, so the analysis has to follow the signed appearance
         // through to what it draws with.
         update(f, [&](PdfObjects& d) {
           QPDFObjectHandle shown = signature(d).getKey("/AP").getKey("/N").getKey("/Signed");
           return Objects{{shown.getDict().getKey("/Resources").getObjectID(),
                           "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Courier >> >> >>"}};
         });
       },
       "OTHER"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(FormAnalysis, DefaultsGainedWithANewSignatureOrTimeStamp) {
  // A form without default text settings or resources, and a filled text
  // field shown on the page: drawn by the viewers from the form's defaults
  // (with its own /DA naming a font they do not have), or from an
  // appearance of its own.
  auto base = [&](bool own_appearance) {
    PdfSpec spec;
    spec.fields = {{"Name", "/Tx", true, {}}};
    return signed_file(own_appearance ? "no_defaults_unused" : "no_defaults", spec, [=](const fs::path& f) {
      update(f, [=](PdfObjects& d) {
        int n = d.size();
        std::vector<std::pair<std::string, std::string>> name = {
            {"/V", "(Mario)"}, {"/Rect", "[72 600 272 625]"}, {"/DA", "(/Helv 12 Tf 0 g)"}};
        if (own_appearance) name.emplace_back("/AP", "<< /N " + ref(n) + " >>");
        return Objects{{n, STREAM_SHOWN}, {d.field("Name").getObjectID(), edited(d.field("Name"), name)}};
      });
    });
  };
  // The form given `entries` (with {font} for a new font), with `also`.
  auto form_gains = [](const std::string& entries, const std::function<void(const fs::path&)>& also) {
    // The font object is added even when the entries do not mention it, as in the row that gains
    // /DA alone. The entries are put into the form's resolved text, so the form keeps its object
    // number and its fields.
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        QPDFObjectHandle form = d.q.getRoot().getKey("/AcroForm");
        std::string text = entries;
        if (std::size_t at = text.find("{font}"); at != std::string::npos) text.replace(at, 6, ref(n));
        return Objects{{n, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
                       {form.getObjectID(), with_entries(form.unparseResolved(), text)}};
      });
      // The signature or time-stamp comes in a further update, after the one that changed the
      // form. The analysis sees both together as what followed the signature. A row without a new
      // field passes nullptr, which makes an empty function, hence the test.
      if (also) also(f);
    };
  };
  const std::string da = " /DA (/Helv 0 Tf 0 g)", dr = " /DR << /Font << /Helv {font} >> >>";
  const auto signature = new_signature("Later", "<< /Type /Sig " + SEALED + " >>", VISIBLE);
  const auto stamp = new_signature("Stamp", "<< /Type /DocTimeStamp /SubFilter /ETSI.RFC3161 " + SEALED + " >>");
  // Every change has two expected levels, one for each base, since the same new defaults matter
  // only if something signed is drawn from them.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string drawn_from_defaults, nothing_drawn_from_them;
  };
  // Gaining /DA is OTHER wherever the field is drawn from the defaults, and also in both bases
  // when no new field comes with it. /DR alone next to a time-stamp costs one step, from
  // LTA_UPDATES to FORM_FILLING, when the field depends on it. If the field has its own
  // appearance, the level is what the new field alone would give.
  const std::vector<Case> cases = {
      {"/DA and /DR with a new signature", form_gains(da + dr, signature), "OTHER", "FORM_FILLING"},
      {"/DA and /DR with a document time-stamp that draws nothing", form_gains(da + dr, stamp), "OTHER", "LTA_UPDATES"},
      {"/DR alone with a document time-stamp that draws nothing", form_gains(dr, stamp), "FORM_FILLING", "LTA_UPDATES"},
      {"/DA without a new field", form_gains(da, nullptr), "OTHER", "OTHER"},
  };
  // The base is made once in each pass and shared by that pass's rows. The column of expected
  // levels must be chosen by the same flag as the base, or each change would be held to the other
  // variant's level.
  for (bool own_appearance : {false, true}) {
    SCOPED_TRACE(own_appearance ? "the field has an appearance of its own" : "the field is drawn from the defaults");
    std::vector<Row> rows;
    for (const Case& c : cases) {
      rows.push_back({c.name, c.change, own_appearance ? c.nothing_drawn_from_them : c.drawn_from_defaults});
    }
    run(this, base(own_appearance), rows, [this](const fs::path& f) { return summary(f); });
  }
}

TEST_F(FormAnalysis, TheFormsDefaultResourcesOnlyGrowWhileAnythingDrawsFromThem) {
  // A form whose default resources name a font and whose default text
  // settings use it, and a filled text field shown on the page: drawn by
  // the viewers from those defaults, or from an appearance of its own.
  auto base = [&](bool own_appearance) {
    PdfSpec spec;
    spec.fields = {{"Name", "/Tx", true, {}}};
    return signed_file(own_appearance ? "resources_unused" : "resources", spec, [=](const fs::path& f) {
      update(f, [=](PdfObjects& d) {
        // The form holds /DR directly, but the font in it is object n. The rows can therefore
        // either rewrite the form to name another font or redefine the font and leave the form as
        // it is.
        int n = d.size();
        QPDFObjectHandle form = d.q.getRoot().getKey("/AcroForm");
        std::vector<std::pair<std::string, std::string>> name = {{"/V", "(Mario)"}, {"/Rect", "[72 600 272 625]"}};
        if (own_appearance) name.emplace_back("/AP", "<< /N " + ref(n + 1) + " >>");
        return Objects{{n, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
                       {n + 1, STREAM_SHOWN},
                       {form.getObjectID(),
                        edited(form, {{"/DR", "<< /Font << /Helv " + ref(n) + " >> >>"}, {"/DA", "(/Helv 0 Tf 0 g)"}})},
                       {d.field("Name").getObjectID(), edited(d.field("Name"), name)}};
      });
    });
  };
  // The value is computed when the change runs, because it needs the opened file and its first new
  // number. `objects` says how many fonts are written from n on, and it has to cover the
  // references the value makes: 1 for a value with ref(n), 0 for one that makes none.
  auto form_with = [](const std::string& key, const std::function<std::string(PdfObjects&, int)>& value, int objects) {
    return [=](const fs::path& f) {
      update(f, [&](PdfObjects& d) {
        int n = d.size();
        QPDFObjectHandle form = d.q.getRoot().getKey("/AcroForm");
        Objects o{{form.getObjectID(), PdfObjects::with_ref(form, key, value(d, n))}};
        for (int i = 0; i < objects; ++i) o[n + i] = "<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>";
        return o;
      });
    };
  };
  // This returns the reference to the present font, not its contents, so a new /DR can keep the
  // same font object under /Helv.
  auto helv = [](PdfObjects& d) {
    return d.q.getRoot().getKey("/AcroForm").getKey("/DR").getKey("/Font").getKey("/Helv").unparse();
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string drawn_from_defaults, nothing_drawn_from_them;
  };
  // Adding a font keeps /Helv on its signed object, so nothing drawn so far changes. Replacing or
  // redefining /Helv matters only to a field drawn from the defaults. A removed font and a changed
  // /DA are OTHER in both bases, even when the field has an appearance of its own.
  const std::vector<Case> cases = {
      {"a font added, in a new resource dictionary",
       form_with(
           "/DR", [&](PdfObjects& d, int n) { return "<< /Font << /Helv " + helv(d) + " /ZaDb " + ref(n) + " >> >>"; },
           1),
       "FORM_FILLING", "FORM_FILLING"},
      {"a font given up for another under its name",
       form_with(
           "/DR", [](PdfObjects&, int n) { return "<< /Font << /Helv " + ref(n) + " >> >>"; }, 1),
       "OTHER", "FORM_FILLING"},
      {"a font redefined in place",
       [&](const fs::path& f) {
         update(f, [&](PdfObjects& d) {
           // The font is redefined under its own number while the form is not rewritten at all, so
           // comparing the form's entries would show no difference.
           int font = d.q.getRoot().getKey("/AcroForm").getKey("/DR").getKey("/Font").getKey("/Helv").getObjectID();
           return Objects{{font, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"}};
         });
       },
       "OTHER", "FORM_FILLING"},
      {"a font removed",
       form_with(
           "/DR", [](PdfObjects&, int) { return "<< /Font << >> >>"; }, 0),
       "OTHER", "OTHER"},
      {"the default appearance changed",
       form_with(
           "/DA", [](PdfObjects&, int) { return "(/Helv 30 Tf 0 g)"; }, 0),
       "OTHER", "OTHER"},
      {"the default appearance changed along with a new signature",
       [&](const fs::path& f) {
         // The form changes in one update and the signature follows in another. Unlike a /DA that
         // the form gains with a new signature, changing one it already had is not excused by the
         // signature, whether or not the field is drawn from it.
         form_with(
             "/DA", [](PdfObjects&, int) { return "(/Helv 30 Tf 0 g)"; }, 0)(f);
         new_signature("Later", "<< /Type /Sig " + SEALED + " >>", VISIBLE)(f);
       },
       "OTHER", "OTHER"},
  };
  // Each change runs against both bases, with the expected level picked by the flag that builds
  // the base. This shows that a difference in level comes from the field's use of the defaults and
  // not from the change itself.
  for (bool own_appearance : {false, true}) {
    SCOPED_TRACE(own_appearance ? "the field has an appearance of its own" : "the field is drawn from the defaults");
    std::vector<Row> rows;
    for (const Case& c : cases) {
      rows.push_back({c.name, c.change, own_appearance ? c.nothing_drawn_from_them : c.drawn_from_defaults});
    }
    run(this, base(own_appearance), rows, [this](const fs::path& f) { return summary(f); });
  }
}

}  // namespace
