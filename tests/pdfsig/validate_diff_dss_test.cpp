// The modification analysis's rules of validation data and document
// time-stamps: what long-term validation writers add and rewrite.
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

using DssAnalysis = Analysis;

TEST_F(DssAnalysis, TimeStampsAndValidationData) {
  PdfSpec spec;
  spec.fields = {{"Name", "/Tx", true, {}}};
  const fs::path base = signed_file("stamps", spec, nullptr);
  // This value has no /Type, so the sub-filter is the one entry that tells it from an ordinary
  // signature.
  const std::string stamp = "<< /SubFilter /ETSI.RFC3161 " + SEALED + " >>";
  std::vector<Row> rows = {
      {"a document time-stamp whose widget shows an appearance", new_signature("Stamp", stamp, VISIBLE),
       "FORM_FILLING"},
      {"a document time-stamp (known by its sub-filter) first in /Fields",
       new_signature("Stamp", stamp, INVISIBLE, true), "LTA_UPDATES"},
      {"the catalog rewritten into a new object with validation data",
       [](const fs::path& f) {
         // This row does not go through update because the catalog moves to a new object number.
         // The new trailer must then name object n as its root, which is what the last argument of
         // append_update is for. The old catalog object stays in the file, no longer the root.
         PdfObjects d(f);
         int n = d.size();
         std::string catalog = PdfObjects::with_ref(d.q.getRoot(), "/DSS", ref(n + 1));
         // The catalog's text is built before this call, since qpdf reads objects from the file on
         // demand and cannot do so once its input is closed. Closing comes before the append so
         // that the file is not still open for reading while it grows.
         d.q.closeInputSource();
         append_update(f, {{n, catalog}, {n + 1, "<< /Certs [ ] >>"}}, ref(n));
       },
       "LTA_UPDATES"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

TEST_F(DssAnalysis, LtvUpdatesRewriteTheirStreams) {
  // Validation data whose streams keep their /Length in objects of their
  // own, added and then rewritten by a later update, as writers of
  // long-term validation data do.
  PdfSpec spec;
  const fs::path base = signed_file("ltv", spec, nullptr);
  // Three objects are chained: n is the /DSS dictionary, n + 1 its one stream and n + 2 that
  // stream's length. "first certificate" has 17 bytes, and the line break before endstream is not
  // counted.
  auto add_dss = [](const fs::path& f) {
    update(f, [](PdfObjects& d) {
      int n = d.size();
      QPDFObjectHandle root = d.q.getRoot();
      return Objects{{n, "<< /Certs [ " + ref(n + 1) + " ] >>"},
                     {n + 1, "<< /Length " + ref(n + 2) + " >>\nstream\nfirst certificate\nendstream"},
                     {n + 2, "17"},
                     {root.getObjectID(), PdfObjects::with_ref(root, "/DSS", ref(n))}};
    });
  };
  // This works only on a file that add_dss has already changed, as it follows the catalog's /DSS
  // to the first entry of /Certs.
  auto dss_stream = [](PdfObjects& d) { return d.q.getRoot().getKey("/DSS").getKey("/Certs").getArrayItem(0); };
  std::vector<Row> rows = {
      {"validation data whose stream's /Length is an object", add_dss, "LTA_UPDATES"},
      {"the stream rewritten, with a new /Length object",
       [&](const fs::path& f) {
         // The validation data arrives in one update and is rewritten in the next, so the second
         // update opens a file that already holds it. Its n therefore lies beyond the objects of
         // the first.
         add_dss(f);
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           // The stream keeps its object number, so /Certs still finds it. Only the length moves
           // to a new object, 29 for "first and second certificates".
           return Objects{{dss_stream(d).getObjectID(),
                           "<< /Length " + ref(n) + " >>\nstream\nfirst and second certificates\nendstream"},
                          {n, "29"}};
         });
       },
       "LTA_UPDATES"},
      {"the stream rewritten, its /Length object redefined",
       [&](const fs::path& f) {
         add_dss(f);
         update(f, [&](PdfObjects& d) {
           QPDFObjectHandle s = dss_stream(d);
           // Unparsing the indirect /Length gives its reference and not its number, so the stream
           // goes on naming the same object. That object must become 29 in the same update to fit
           // the longer data.
           return Objects{{s.getObjectID(), "<< /Length " + s.getDict().getKey("/Length").unparse() +
                                                " >>\nstream\nfirst and second certificates\nendstream"},
                          {s.getDict().getKey("/Length").getObjectID(), "29"}};
         });
       },
       "LTA_UPDATES"},
      {"a stream whose /Length names the page's font, redefined as a number",
       [&](const fs::path& f) {
         // The counterpart to the rows above: the redefined object serves as a /Length too, but
         // the signed page uses it as its font. Being named as a length by new validation data
         // must not excuse the change to the page.
         update(f, [&](PdfObjects& d) {
           int n = d.size();
           QPDFObjectHandle root = d.q.getRoot();
           QPDFObjectHandle font = d.page().getKey("/Resources").getKey("/Font").getKey("/F1");
           return Objects{{n, "<< /Certs [ " + ref(n + 1) + " ] >>"},
                          {n + 1, "<< /Length " + font.unparse() + " >>\nstream\nfirst certificate\nendstream"},
                          {font.getObjectID(), "17"},
                          {root.getObjectID(), PdfObjects::with_ref(root, "/DSS", ref(n))}};
         });
       },
       "OTHER"},
  };
  run(this, base, rows, [this](const fs::path& f) { return summary(f); });
}

}  // namespace
