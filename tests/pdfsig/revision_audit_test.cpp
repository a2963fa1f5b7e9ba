// The audit of the revisions after a signature: updates written by hand
// on a file signed by our facility, one row per way of giving a revision
// more than one reading (each comes out OTHER, with its reason), and the
// shapes genuine writers give their updates (each reads one way and keeps
// the verdict it had).
#include <gtest/gtest.h>

#include <functional>

#include "pdfsig/validate.h"
#include "support/pdfs.h"
#include "support/process.h"
#include "support/signing_pki.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Puts a newline after each reason, so a fragment searched for in the result can match only inside
// a single reason. An empty list gives an empty string, in which a non-empty fragment is never
// found.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The facts about a signed file that an update written by hand needs.
struct Signed {
  fs::path file;
  std::string pdf;
  // Offset that the signed file's last startxref states. An Update built on this file takes it as
  // its /Prev, which links the new section to the signed one.
  std::uint64_t startxref = 0;
  // The updates take this as their first new object number and count on from there with b.size +
  // 1, b.size + 2 and so on.
  int size = 0;
  std::string root;
  int page = 0;
  int content = 0;  // the page's content stream
};

// The members stand in the order the tests brace them: {number, offset} alone gives an entry in
// use at generation 0. For an object in an object stream the two middle members change meaning:
// {12, 10, 1, 'c'} says that object 12 is the second one (place 1) in stream 10.
struct Entry {
  int number = 0;
  std::uint64_t offset = 0;  // type 2: the object stream's number
  int generation = 0;
  char kind = 'n';  // 'n', 'f', or 'c' (in an object stream, at `generation`'s place)
};

// A signature value written by hand; seal() then makes its byte range
// leave out exactly its /Contents, as a signature over the revision that
// adds it does (all the audit asks of a later signature).
const std::string kSealed = "/ByteRange [0 0000000000 0000000000 0000000000] /Contents <0000>";

// Call this once the revision is closed, because the second range runs to the end of the string as
// it is now; a revision appended later then falls outside the signature. With the placeholder at
// byte 1000 of a 2000-byte file, the value <0000> begins at 1047, so the numbers become 1047, 1053
// and 947. Text without a placeholder comes back as it was.
std::string sealed(std::string pdf) {
  const std::string placeholder = "[0 0000000000 0000000000 0000000000] /Contents <0000>";
  for (std::size_t at = pdf.find(placeholder); at != std::string::npos; at = pdf.find(placeholder, at + 1)) {
    // The placeholder ends in the six characters <0000>, so this is the offset of the opening
    // angle bracket. The brackets are left out of the signed ranges together with the digits.
    std::size_t gap = at + placeholder.size() - 6;
    char numbers[40];
    std::snprintf(numbers, sizeof numbers, "%010zu %010zu %010zu", gap, gap + 6, pdf.size() - gap - 6);
    // Three ten-digit numbers and two spaces are 32 characters, just what is overwritten after "[0
    // ". The length stays the same, so the offsets already written into the table and startxref
    // still hold.
    pdf.replace(at + 3, 32, numbers);
  }
  return pdf;
}

// `pdf` with the number after the first `key` from `from` on moved `by`.
std::string pointer_moved(std::string pdf, const std::string& key, int by, std::size_t from) {
  // The key has to occur at or after `from`. The first run of digits behind it is the number:
  // "startxref\n1234\n" moved by -1 becomes 1233. A move that changes the count of digits shifts
  // the bytes behind it, which does no harm where no listed object or section follows.
  std::size_t value = pdf.find_first_of("0123456789", pdf.find(key, from) + key.size()),
              stop = pdf.find_first_not_of("0123456789", value);
  return pdf.replace(value, stop - value, std::to_string(std::stoll(pdf.substr(value, stop - value)) + by));
}

// The last startxref of `pdf` moved `by` bytes off its section.
std::string startxref_moved(const std::string& pdf, int by) {
  // Searching from the last occurrence leaves the startxref of earlier revisions, and so the
  // signed bytes, alone.
  return pointer_moved(pdf, "startxref", by, pdf.rfind("startxref"));
}

// One revision appended by hand: objects, then its section.
class Update {
 public:
  // `text` starts as the whole signed file, not as an empty buffer, so text.size() is at any time
  // the absolute file offset of what is written next.
  explicit Update(const Signed& base) : text(base.pdf), prev(base.startxref), size(base.size), root(base.root) {}
  // Stacks a further revision on one already closed: pass the finished text, last_startxref() of
  // it as the previous section, and the earlier update's `size`, so that numbers it used stay
  // below /Size. Passing another section offset is how rows break the chain.
  explicit Update(const std::string& pdf, std::uint64_t prev_section, int next_size, std::string root_ref)
      : text(pdf), prev(prev_section), size(next_size), root(std::move(root_ref)) {}

  // Appends "N G obj", the body and "endobj", listed unless told; returns its offset.
  std::uint64_t object(int number, const std::string& body, int generation = 0, bool listed = true) {
    // Taken before anything is appended, so the entry points exactly at the first digit of the
    // object number. With `listed` false the object is in the body while the cross-reference says
    // nothing of it.
    std::uint64_t at = text.size();
    text += std::to_string(number) + " " + std::to_string(generation) + " obj" + eol + body + eol + "endobj" + eol;
    if (listed) entries.push_back({number, at, generation, 'n'});
    // Keeps /Size one above the highest number written. A test that wants a wrong /Size sets the
    // member after its last object, since a further call could raise it again.
    size = std::max(size, number + 1);
    return at;
  }
  // A stream object of `data`.
  std::uint64_t stream(int number, const std::string& data, const std::string& extra = "") {
    // /Length counts the data alone; the line end before endstream is not part of it. `extra` goes
    // straight behind the number, so it has to bring its own leading space.
    return object(number, "<< /Length " + std::to_string(data.size()) + extra + " >>" + eol + "stream" + eol + data +
                              eol + "endstream");
  }
  // An object stream holding `objects` (number, text), flate-compressed;
  // their entries point into it.
  std::uint64_t object_stream(int number, const std::vector<std::pair<int, std::string>>& objects) {
    // The index holds pairs of number and offset, the offsets counted from /First, where the
    // bodies begin. Objects 11 (18 characters) and 12 give "11 0 12 19 ": the second body starts
    // after 18 characters and a newline, and /First is 11, the length of the index itself.
    std::string index, bodies;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      index += std::to_string(objects[i].first) + " " + std::to_string(bodies.size()) + " ";
      bodies += objects[i].second + "\n";
      // These entries are pushed before the stream's own, which object() adds at the end. With a
      // fresh Update the contained objects are therefore entries[0], entries[1] and so on, which a
      // row that swaps their places relies on.
      entries.push_back({objects[i].first, static_cast<std::uint64_t>(number), static_cast<int>(i), 'c'});
      size = std::max(size, objects[i].first + 1);
    }
    // Index and bodies are compressed as one piece. /First below is an offset into the
    // uncompressed data, while /Length is the compressed size.
    std::string data = deflated(index + bodies);
    return object(number, "<< /Type /ObjStm /N " + std::to_string(objects.size()) + " /First " +
                              std::to_string(index.size()) + " /Filter /FlateDecode /Length " +
                              std::to_string(data.size()) + " >>" + eol + "stream" + eol + data + eol + "endstream");
  }

  // Closes the revision with a classic table (one subsection per entry)
  // and its trailer (with `extra` keys).
  std::string table(const std::string& extra = "", const std::string& entry_end = "\r\n") {
    // Takes only 'n' and 'f' entries, as a classic table has no form for objects in object
    // streams; those go through xref_stream() or hybrid(). A number entered twice gets two
    // subsections, which is how the duplicate row is made.
    std::uint64_t xref = text.size();
    text += "xref" + eol;
    for (const Entry& e : sorted()) {
      char line[40];
      // Ten digits, a space, five digits, a space and the letter are 18 characters. The format
      // fixes an entry at 20 bytes, so `entry_end` has to be two bytes long, such as CR LF or a
      // space and LF.
      std::snprintf(line, sizeof line, "%010llu %05d %c", static_cast<unsigned long long>(e.offset), e.generation,
                    e.kind);
      text += std::to_string(e.number) + " 1" + eol + line + entry_end;
    }
    text += "trailer" + eol + "<< /Size " + std::to_string(size) + " /Root " + root + " /Prev " + std::to_string(prev) +
            extra + " >>" + eol;
    return tail(xref);
  }

  // The data of a cross-reference stream of the entries, /W [1 4 2],
  // compressed with the PNG Up predictor.
  std::pair<std::string, std::string> xref_data(const std::vector<Entry>& list) {
    // `last` is the row above, all zeros for the first one, as the Up predictor defines it. An
    // object at offset 1000 gives the row 01 00 00 03 E8 00 00; the next one, at 1030, is 01 00 00
    // 04 06 00 00 and is stored as the differences 00 00 00 01 1E 00 00, each taken modulo 256.
    std::string rows, index, last(7, '\0');
    int run_first = -1, run_count = 0;
    for (const Entry& e : list) {
      std::string row(7, '\0');
      int type = e.kind == 'f' ? 0 : e.kind == 'n' ? 1 : 2;
      row[0] = static_cast<char>(type);
      // Most significant byte first, in the four bytes that /W gives this field; an offset of 4
      // GiB or more would lose its upper bits. For a compressed object the same field carries the
      // number of its object stream.
      for (std::size_t b = 0; b < 4; ++b) row[1 + b] = static_cast<char>((e.offset >> (8 * (3 - b))) & 0xff);
      row[5] = static_cast<char>((e.generation >> 8) & 0xff);
      row[6] = static_cast<char>(e.generation & 0xff);
      // Each row is led by the predictor's tag, 2 for Up. It is not counted in /Columns, so a
      // stored row is 8 bytes long for 7 columns.
      rows += '\x02';
      for (std::size_t b = 0; b < 7; ++b) rows += static_cast<char>(row[b] - last[b]);
      last = row;
      // Consecutive numbers share one /Index pair: 10, 11, 14 give "10 2 14 1". A repeated number
      // does not continue the run, so 10, 10 give "10 1 10 1", and the duplicate survives into the
      // file for the audit to find.
      if (run_first >= 0 && e.number == run_first + run_count) {
        ++run_count;
      } else {
        if (run_first >= 0) index += std::to_string(run_first) + " " + std::to_string(run_count) + " ";
        run_first = e.number;
        run_count = 1;
      }
    }
    if (run_first >= 0) index += std::to_string(run_first) + " " + std::to_string(run_count);
    return {deflated(rows), index};
  }
  // The stream object `number` of the entries, at the end of `text`.
  std::uint64_t xref_stream_object(int number, const std::vector<Entry>& list, const std::string& keys) {
    // Writes the object but touches neither `entries` nor `size`, so the caller has to list it and
    // raise the size first. `keys` carries /Root and /Prev when the stream closes a revision, and
    // is empty when a table's /XRefStm or nothing at all points to it.
    auto [data, index] = xref_data(list);
    std::uint64_t at = text.size();
    text += std::to_string(number) + " 0 obj" + eol + "<< /Type /XRef /Size " + std::to_string(size) + " /Index [" +
            index + "] /W [1 4 2] /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 7 >> /Length " +
            std::to_string(data.size()) + keys + " >>" + eol + "stream" + eol + data + eol + "endstream" + eol +
            "endobj" + eol;
    return at;
  }
  // Closes the revision with a cross-reference stream (object `number`, listing itself).
  std::string xref_stream(int number, const std::string& extra = "") {
    // Raised before the stream is written, because the stream's own number has to lie below the
    // /Size it states.
    size = std::max(size, number + 1);
    std::vector<Entry> list = entries;
    // The stream lists itself at the offset where it is about to be written. This holds only while
    // nothing is appended to `text` between here and xref_stream_object().
    list.push_back({number, text.size(), 0, 'n'});
    std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
    std::uint64_t at = xref_stream_object(number, list, " /Root " + root + " /Prev " + std::to_string(prev) + extra);
    return tail(at);
  }
  // Closes the revision with a table of its 'n' and 'f' entries whose
  // trailer names a cross-reference stream (object `number`, written here)
  // of the entries into object streams (and of all, when `repeat`): a
  // hybrid section.
  std::string hybrid(int number, bool repeat = false) {
    // With objects 10 and 11 in the body, 12 inside stream 11 and `number` 13, the stream lists 12
    // as compressed, and the table lists 10, 11 and 13 in use and 12 as free. It replaces
    // `entries` on the way, so it has to be the last call on an Update.
    size = std::max(size, number + 1);
    std::vector<Entry> compressed, plain;
    for (const Entry& e : sorted()) (e.kind == 'c' ? compressed : plain).push_back(e);
    // The stream goes into the body ahead of the table, since the table needs its offset twice:
    // for its entry and for /XRefStm. When repeating, it lists the entries known so far, which do
    // not include the stream itself.
    std::uint64_t stm = xref_stream_object(number, repeat ? sorted() : compressed, "");
    plain.push_back({number, stm, 0, 'n'});
    // A reader that ignores /XRefStm sees these objects as free instead of missing. A number that
    // also has a plain entry keeps it, so that the table and the stream can be made to contradict
    // each other.
    for (const Entry& e : compressed) {
      bool listed = std::any_of(plain.begin(), plain.end(), [&](const Entry& x) { return x.number == e.number; });
      if (!listed) plain.push_back({e.number, 0, 0, 'f'});
    }
    // table() writes whatever `entries` holds, so the compressed ones have to be gone by now.
    entries = plain;
    return table(" /XRefStm " + std::to_string(stm));
  }

  // A signature field "Later" (objects `n`, `n` + 1) with its value to be
  // sealed, its widget on the page and in the form.
  void later_signature(const Signed& base, int n) {
    // The form and the page are read from the signed file, not from `text`, so a change that this
    // or an earlier update made to them is not carried along. The rewritten objects are written
    // with generation 0. After closing the revision, pass the text through sealed(), or the byte
    // range stays zeros.
    PdfObjects d(base.file);
    QPDFObjectHandle catalog = d.q.getRoot(), page = d.page(), form = catalog.getKey("/AcroForm");
    std::string ref = std::to_string(n) + " 0 R";
    object(n, "<< /FT /Sig /T (Later) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " + page.unparse() +
                  " /V " + std::to_string(n + 1) + " 0 R >>");
    object(n + 1, "<< /Type /Sig " + kSealed + " >>");
    std::string fields = with_item(form.getKey("/Fields"), ref);
    // A form that is an object of its own is rewritten alone. One that sits directly in the
    // catalog has no number to redefine, so the whole catalog is written again around it.
    if (form.isIndirect()) {
      object(form.getObjectID(), PdfObjects::with_ref(form, "/Fields", fields));
    } else {
      object(catalog.getObjectID(),
             PdfObjects::with_ref(catalog, "/AcroForm", PdfObjects::with_ref(form, "/Fields", fields)));
    }
    object(page.getObjectID(), PdfObjects::with_ref(page, "/Annots", with_item(page.getKey("/Annots"), ref)));
  }

  // Public so that rows can add bytes between objects. Such text has to go in before the object or
  // table that follows it, whose offset is then taken correctly.
  std::string text;
  std::vector<Entry> entries;
  // Written as /Prev when the revision is closed; rows set it beforehand to make that pointer miss
  // or to land on white space.
  std::uint64_t prev;
  int size;
  std::string root;
  // Set it before the first object, because text already appended is not converted. It does not
  // reach into bodies passed by the caller or the ends of table entries, which have their own
  // argument.
  std::string eol = "\n";

 private:
  // The stable sort keeps entries of the same number in the order they were added, so duplicates
  // are written predictably and none is dropped.
  std::vector<Entry> sorted() const {
    std::vector<Entry> list = entries;
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
    return list;
  }
  // Returns a copy of the whole file, signed bytes included, not just of the new revision.
  std::string tail(std::uint64_t section) {
    text += "startxref" + eol + std::to_string(section) + eol + "%%EOF" + eol;
    return text;
  }
};

// A revision's section offset: the last startxref's value.
std::uint64_t last_startxref(const std::string& pdf) {
  // Returns what the file states, even if that was moved off the section. An update stacked on
  // such a file therefore repeats the miss in its /Prev, which some rows rely on.
  std::size_t at = pdf.rfind("startxref");
  return std::stoull(pdf.substr(pdf.find_first_of("0123456789", at)));
}

// The two are compared separately, because an update can be free of reasons and still get a bad
// verdict.
struct Outcome {
  std::vector<std::string> reasons;
  std::string summary;
};

// An empty `reason` does not mean a good verdict: changed page content reads one way, gives no
// reason, and is still OTHER.
struct Row {
  std::string name;
  std::function<std::string(const Signed&)> update;  // the whole file after the update
  std::string reason;  // a fragment of the audit's reason; empty: the revision reads one way
  std::string level;   // the verdict on Signature1 then
};

class RevisionAudit : public ::testing::Test {
 protected:
  // `spec` signed by our facility into Signature1.
  Signed signed_file(const std::string& name, const PdfSpec& spec, const std::vector<std::string>& qpdf_args = {}) {
    fs::path in = dir / (name + "_in.pdf"), out = dir / (name + ".pdf");
    write_pdf(in, spec);
    // Conversion comes before signing, as qpdf rewrites the file and a signature made earlier
    // would not survive it.
    if (!qpdf_args.empty()) {
      fs::path converted = dir / (name + "_qpdf.pdf");
      qpdf_convert(in, converted, qpdf_args);
      in = converted;
    }
    sign_pdf_with_ec(in, out, "Signature1");
    Signed s;
    s.file = out;
    s.pdf = read_file(out);
    s.startxref = last_startxref(s.pdf);
    PdfObjects d(out);
    s.size = d.size();
    s.root = d.q.getTrailer().getKey("/Root").unparse();
    s.page = d.page().getObjectID();
    s.content = d.page().getKey("/Contents").getObjectID();
    return s;
  }

  // The audit of what follows Signature1, and Signature1's summary
  // validated offline under the test root.
  Outcome check(const fs::path& file) {
    Outcome o;
    pdfsig::Document doc(file, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    // Later signatures may be in the list too, so the one to judge is found by its field name. If
    // an update makes it disappear, the summary says so and the row fails on the comparison
    // instead of indexing past the end.
    std::size_t first = 0;
    while (first < signatures.size() && signatures[first].field_name != "Signature1") ++first;
    if (first == signatures.size()) {
      o.summary = "no Signature1";
      return o;
    }
    std::uint64_t end = signatures[first].signed_end();
    // The signed revision as a document of its own, for the audit to set against what follows.
    // Recovery is on, and qpdf's warnings are kept out of the test output.
    QPDF old;
    old.setSuppressWarnings(true);
    old.setAttemptRecovery(true);
    old.processInputSource(doc.revision_source(end, "signed revision"));
    o.reasons = pdfsig::audit_revisions(doc, end, old).reasons;
    // Without fetching or revocation checks, and with the test root as the only anchor, the
    // verdict does not hang on a network or a responder.
    pathval::Options offline;
    offline.allow_fetching = false;
    offline.check_revocation = false;
    pathval::Context context({pathval::Cert::from_der(signing_pki().root.der)}, offline);
    o.summary = pdfsig::validate_signature(doc, signatures, first, context).summary();
    return o;
  }

  // INTACT and TRUSTED are expected even for OTHER, since the updates only append and leave the
  // signed bytes as they were. NONE, for example, gives
  // "INTACT:TRUSTED,EXTENDED_WITH_NONE,ACCEPTABLE_MODIFICATIONS".
  static std::string extended(const std::string& level) {
    return "INTACT:TRUSTED,EXTENDED_WITH_" + level +
           (level == "OTHER" ? ",ILLEGAL_MODIFICATIONS" : ",ACCEPTABLE_MODIFICATIONS");
  }

  // Each row's update on `base`: the audit's reason, and Signature1's verdict.
  void run_rows(const Signed& base, const std::vector<Row>& rows) {
    int n = 0;
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      fs::path f = dir / ("row" + std::to_string(++n) + ".pdf");
      write_file(f, r.update(base));
      Outcome o = check(f);
      if (r.reason.empty()) {
        EXPECT_TRUE(o.reasons.empty()) << joined(o.reasons);
      } else {
        // One reason with the fragment is enough; a malformed update may well give others besides,
        // so their number is not checked.
        EXPECT_NE(joined(o.reasons).find(r.reason), std::string::npos) << joined(o.reasons);
      }
      EXPECT_EQ(o.summary, extended(r.level));
    }
  }

  TempDir dir;
};

const std::string kUnused = "<< /Unused true >>";

// The rows share one signed file, and each Update works on its own copy of its bytes. The last row
// shows the limit of the audit: the content change is unambiguous, so it has no reason, but its
// verdict is OTHER.
TEST_F(RevisionAudit, UpdatesThatReadOneWay) {
  PdfSpec spec;
  const Signed base = signed_file("plain", spec);
  const std::string other = "BT /F1 24 Tf 100 700 Td (Changed) Tj ET";
  std::vector<Row> rows = {
      {"an object added, entries ending in CR LF",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         return u.table();
       },
       "", "NONE"},
      {"entries ending in a space and LF, comments between objects",
       [](const Signed& b) {
         Update u(b);
         u.text += "% a writer's comment\n";
         u.object(b.size, kUnused);
         u.text += "  % another\n\n";
         u.object(b.size + 1, kUnused);
         return u.table("", " \n");
       },
       "", "NONE"},
      {"CR line ends throughout, entries ending in a space and CR",
       [](const Signed& b) {
         Update u(b);
         // Entries then end in a space and CR, as a bare CR would make them 19 bytes long instead
         // of 20.
         u.eol = "\r";
         u.object(b.size, kUnused);
         return u.table("", " \r");
       },
       "", "NONE"},
      {"CR LF line ends throughout",
       [](const Signed& b) {
         Update u(b);
         u.eol = "\r\n";
         u.object(b.size, kUnused);
         return u.table();
       },
       "", "NONE"},
      {"%%EOF without a line end at the file's end, a comment after the signed revision",
       [](const Signed& b) {
         Update u(b);
         u.text += "%comment\n";
         u.object(b.size, kUnused);
         std::string pdf = u.table();
         // Drops one byte, the LF that tail() wrote after %%EOF.
         return pdf.substr(0, pdf.size() - 1);
       },
       "", "NONE"},
      {"a stream whose /Length is an object after it (as validation data is written)",
       [](const Signed& b) {
         Update u(b);
         // The reference points forwards to an object not yet written, so the end of the stream
         // can be found only through the cross-reference. The 300 below is the count of x
         // characters.
         u.object(b.size, "<< /Length " + std::to_string(b.size + 1) + " 0 R >>\nstream\n" + std::string(300, 'x') +
                              "\nendstream");
         u.object(b.size + 1, "300");
         return u.table();
       },
       "", "NONE"},
      {"a stream rewritten by a later update together with its /Length object (an LTV update)",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, "<< /Length " + std::to_string(b.size + 1) + " 0 R >>\nstream\n0123456789\nendstream");
         u.object(b.size + 1, "10");
         std::string first = u.table();
         Update v(first, last_startxref(first), u.size, b.root);
         // Stream and length change together, so each revision's stream fits its own length
         // object: 10 bytes in the first, 4 in the second. Redefining the length alone is refused
         // in the other test.
         v.object(b.size, "<< /Length " + std::to_string(b.size + 1) + " 0 R >>\nstream\n0123\nendstream");
         v.object(b.size + 1, "4");
         return v.table();
       },
       "", "NONE"},
      {"a revision with only a compressed cross-reference stream",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         return u.xref_stream(b.size + 1);
       },
       "", "NONE"},
      {"objects in an object stream, listed by a cross-reference stream",
       [](const Signed& b) {
         Update u(b);
         u.object_stream(b.size, {{b.size + 1, kUnused}, {b.size + 2, "[1 2 (three)]"}});
         return u.xref_stream(b.size + 3);
       },
       "", "NONE"},
      {"a hybrid section: a table and its /XRefStm for the compressed objects",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         u.object_stream(b.size + 1, {{b.size + 2, kUnused}});
         return u.hybrid(b.size + 3);
       },
       "", "NONE"},
      {"a hybrid section whose /XRefStm repeats the table's entries",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         u.object_stream(b.size + 1, {{b.size + 2, kUnused}});
         return u.hybrid(b.size + 3, true);
       },
       "", "NONE"},
      // Pointers on the white space before what they name, which every
      // reader skips: writers that count a line end too few.
      {"startxref on the line end before its table",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         // The bytes before the table are "endobj" and LF, so -1 lands on the LF. With CR LF line
         // ends, as in the next row, -2 lands on the CR.
         return startxref_moved(u.table(), -1);
       },
       "", "NONE"},
      {"startxref on the CR LF before its table",
       [](const Signed& b) {
         Update u(b);
         u.eol = "\r\n";
         u.object(b.size, kUnused);
         return startxref_moved(u.table(), -2);
       },
       "", "NONE"},
      {"startxref on the line end before a cross-reference stream",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         return startxref_moved(u.xref_stream(b.size + 1), -1);
       },
       "", "NONE"},
      {"/Prev on the line end before the signed revision's table",
       [](const Signed& b) {
         Update u(b);
         u.prev = b.startxref - 1;
         u.object(b.size, kUnused);
         return u.table();
       },
       "", "NONE"},
      {"an entry on the line end before its object",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         std::uint64_t at = u.object(b.size + 1, kUnused);
         u.entries.back().offset = at - 1;
         return u.table();
       },
       "", "NONE"},
      {"/XRefStm on the line end before its stream",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         u.object_stream(b.size + 1, {{b.size + 2, kUnused}});
         std::string pdf = u.hybrid(b.size + 3);
         // The search starts behind the signed bytes, so the pointer moved is certain to be the
         // update's.
         return pointer_moved(pdf, "/XRefStm", -1, b.pdf.size());
       },
       "", "NONE"},
      {"a cross-reference stream in the body that nothing names, every pointer exact",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         u.size = b.size + 2;
         // The stray stream claims that the page content lies at byte 0, but no startxref, /Prev
         // or /XRefStm leads to it. It is listed as an ordinary object, and `size` is set by hand
         // because xref_stream_object() does not raise it. The other test has the same bytes with
         // startxref moved by one, and there the file is refused.
         u.entries.push_back({b.size + 1, u.xref_stream_object(b.size + 1, {{b.content, 0, 0, 'n'}}, "")});
         return u.table();
       },
       "", "NONE"},
      {"the page's content changed in a plain update",
       [&](const Signed& b) {
         Update u(b);
         u.stream(b.content, other);
         return u.table();
       },
       "", "OTHER"},
  };
  run_rows(base, rows);
}

TEST_F(RevisionAudit, UpdatesThatReadMoreThanOneWay) {
  PdfSpec spec;
  const Signed base = signed_file("attacked", spec);
  // The page content as an attacker wants it shown.
  const std::string shown = "<< /Length 9 >>\nstream\nBT (x) ET\nendstream";
  std::vector<Row> rows = {
      {"one number listed twice in the table",
       [&](const Signed& b) {
         Update u(b);
         std::uint64_t at = u.object(b.size, kUnused);
         u.object(b.content, shown, 0, false);
         u.entries.push_back({b.size, at});
         return u.table();
       },
       "listed twice in a cross-reference table", "OTHER"},
      {"an object at an offset its cross-reference does not list",
       [&](const Signed& b) {
         Update u(b);
         u.object(b.content, shown, 0, false);
         u.object(b.size, kUnused);
         return u.table();
       },
       "is not listed in use by its revision's cross-reference", "OTHER"},
      {"an entry that lands inside another object's string",
       [&](const Signed& b) {
         Update u(b);
         std::uint64_t at =
             u.object(b.size, "<< /Note (" + std::to_string(b.content) + " 0 obj " + shown + " endobj) >>");
         // Finds the number inside the string: behind the object's own digits come " 0 obj" and
         // LF, 7 bytes, then "<< /Note (", 10 bytes, which makes 17. The sum holds only for a
         // one-byte line end.
         u.entries.push_back({b.content, at + std::to_string(b.size).size() + 17});
         return u.table();
       },
       "where its revision has no such object", "OTHER"},
      {"an object stream whose index disagrees with the entries into it",
       [](const Signed& b) {
         Update u(b);
         u.object_stream(b.size, {{b.size + 1, kUnused}, {b.size + 2, kUnused}});
         std::swap(u.entries[0].generation, u.entries[1].generation);  // each entry names the other's place
         return u.xref_stream(b.size + 3);
       },
       "is not listed there by its revision's cross-reference", "OTHER"},
      {"one number twice in a cross-reference stream's /Index",
       [](const Signed& b) {
         Update u(b);
         std::uint64_t at = u.object(b.size, kUnused);
         u.entries.push_back({b.size, at});
         return u.xref_stream(b.size + 1);
       },
       "listed twice in a cross-reference stream", "OTHER"},
      {"an /XRefStm that lists an object other than its table does",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size + 2, kUnused);
         u.object_stream(b.size, {{b.size + 2, kUnused}});
         std::string pdf = u.hybrid(b.size + 1);
         return pdf;
       },
       "listed differently by the table and its /XRefStm", "OTHER"},
      {"garbage between objects",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         u.text += "BT (shown) Tj ET\n";
         u.object(b.size + 1, kUnused);
         return u.table();
       },
       "bytes that are not an object", "OTHER"},
      {"a second trailer inside the revision",
       [&](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         u.text += "trailer\n<< /Size " + std::to_string(b.size + 1) + " /Root " + b.root + " >>\n";
         return u.table();
       },
       "bytes that are not an object", "OTHER"},
      {"no %%EOF after the revision's startxref",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         std::string pdf = u.table();
         return pdf.substr(0, pdf.rfind("%%EOF"));
       },
       "no %%EOF after startxref", "OTHER"},
      {"a second %%EOF after the revision",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         return u.table() + "%%EOF\n";
       },
       "holding %%EOF or startxref", "OTHER"},
      {"a comment naming another startxref after the last %%EOF",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         return u.table() + "% startxref " + std::to_string(b.startxref) + "\n";
       },
       "after the last revision", "OTHER"},
      {"a startxref that misses its section by two bytes",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         // With LF line ends, two bytes back is the "j" of endobj and no longer white space, which
         // separates this from the accepted miss by one.
         return startxref_moved(u.table(), -2);
       },
       "the last startxref says", "OTHER"},
      {"a startxref that misses its section, after a later signature",
       [](const Signed& b) {
         Update u(b);
         u.later_signature(b, b.size);
         // Sealed before the next update is stacked on it, so the later signature covers the file
         // just up to the end of its own revision.
         std::string first = sealed(u.table());
         Update v(first, last_startxref(first), u.size, b.root);
         v.object(b.size + 2, kUnused);
         return startxref_moved(v.table(), 3);
       },
       "the last startxref says", "OTHER"},
      {"a /Prev into the middle of the signed revision's table",
       [](const Signed& b) {
         Update u(b);
         u.prev = b.startxref + 9;
         u.object(b.size, kUnused);
         return u.table();
       },
       "section at byte", "OTHER"},
      {"a /Prev that skips the revision before",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         std::string first = u.table();
         // Names the signed section instead of the first update's, which drops out of the chain.
         // The object that update added then lies in the file without an entry that counts.
         Update v(first, b.startxref, u.size, b.root);
         v.object(b.size + 1, kUnused);
         return v.table();
       },
       "not listed in use by its revision's cross-reference", "OTHER"},
      {"a /Prev that points forwards, to the revision after",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         std::string first = u.table();
         Update v(first, last_startxref(first), u.size, b.root);
         v.object(b.size + 1, kUnused);
         std::string pdf = v.table();
         // The first update's /Prev made to name the second one's section (same width).
         std::string was = "/Prev " + std::to_string(b.startxref) + " ",
                     now = "/Prev " + std::to_string(last_startxref(pdf)) + " ";
         std::size_t at = pdf.find(was, b.pdf.size());
         // Replacing with another width would shift the second section away from its startxref and
         // test something else. The text returned instead is no PDF, so the row fails visibly.
         if (was.size() != now.size()) return std::string("widths differ");
         return pdf.replace(at, was.size(), now);
       },
       "the chain of cross-reference sections ends", "OTHER"},
      {"a stream that does not end where its /Length says",
       [&](const Signed& b) {
         Update u(b);
         u.object(b.content, "<< /Length 3 >>\nstream\nBT (x) ET\nendstream");
         return u.table();
       },
       "does not end where its /Length says", "OTHER"},
      {"a /Length held by an object that a later revision redefines",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, "<< /Length " + std::to_string(b.size + 1) + " 0 R >>\nstream\n0123456789\nendstream");
         u.object(b.size + 1, "10");
         std::string first = u.table();
         Update v(first, last_startxref(first), u.size, b.root);
         // Only the length object changes, from 10 to 4, so the unchanged stream of the first
         // update would end at a different byte depending on which revision's value is used.
         v.object(b.size + 1, "4");
         return v.table();
       },
       "a later revision redefines", "OTHER"},
      {"an object whose generation changes",
       [](const Signed& b) {
         Update u(b);
         u.object(b.content, "<< /Length 9 >>\nstream\nBT (x) ET\nendstream", 1);
         return u.table();
       },
       "changes its generation from 0 to 1", "OTHER"},
      {"a number freed, then in use again",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         std::string first = u.table();
         Update v(first, last_startxref(first), u.size, b.root);
         // A free entry needs no object in the body, so this update is just a table. It names
         // generation 1, the one the third update then uses, and the audit still reports the
         // reuse.
         v.entries.push_back({b.size, 0, 1, 'f'});
         std::string second = v.table();
         Update w(second, last_startxref(second), v.size, b.root);
         w.object(b.size, kUnused, 1);
         return w.table();
       },
       "is in use again", "OTHER"},
      {"a page whose dictionary has /Contents twice",
       [&](const Signed& b) {
         Update u(b);
         PdfObjects d(b.file);
         std::string page = d.page().unparseResolved();
         // The last ">>" closes the page dictionary itself, so the second /Contents lands at its
         // top level, behind the original one.
         page.insert(page.rfind(">>"), "/Contents " + std::to_string(b.size) + " 0 R ");
         u.object(b.page, page);
         u.object(b.size, shown);
         return u.table();
       },
       "the key /Contents twice", "OTHER"},
      {"an object listed at or above the trailer's /Size",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         // object() has raised the size to b.size + 1; setting it back leaves the object's number
         // equal to /Size, the lowest number that is out of range.
         u.size = b.size;
         return u.table();
       },
       "listed at or above /Size", "OTHER"},
      {"a cross-reference stream in the body that nothing names, the startxref on white space",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         u.size = b.size + 2;
         u.entries.push_back({b.size + 1, u.xref_stream_object(b.size + 1, {{b.content, 0, 0, 'n'}}, "")});
         // A miss by one is accepted where the file has a single reading. Here a second
         // cross-reference stream lies in the body, so the pointers have to be exact.
         return startxref_moved(u.table(), -1);
       },
       "in a file whose pointers are not all exact", "OTHER"},
      {"a startxref on a comment before its table",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         u.text += "% a note\n";
         // "% a note" and its LF are 9 bytes, so the pointer lands on the percent sign. Unlike
         // white space, a comment before the section is not skipped over.
         return startxref_moved(u.table(), -9);
       },
       "the last startxref says", "OTHER"},
      {"a startxref past the keyword of its table",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         return startxref_moved(u.table(), 1);
       },
       "the last startxref says", "OTHER"},
      {"an entry on a comment before its object",
       [](const Signed& b) {
         Update u(b);
         u.object(b.size, kUnused);
         u.text += "%\n";
         std::uint64_t at = u.object(b.size + 1, kUnused);
         u.entries.back().offset = at - 2;
         return u.table();
       },
       "is listed as 0 at byte", "OTHER"},
      // A later signature vouches for the bytes of the revisions it
      // covers, not for how they are read.
      {"a later signature's revision whose startxref misses its section, and a /Prev that copies it",
       [](const Signed& b) {
         Update u(b);
         u.later_signature(b, b.size);
         // The pointer is moved first and sealed afterwards, so the signature covers the wrong
         // value. last_startxref() then hands that value on as the next update's /Prev.
         std::string first = sealed(startxref_moved(u.table(), -2));
         Update v(first, last_startxref(first), u.size, b.root);
         v.object(b.size + 2, kUnused);
         return v.table();
       },
       "the startxref of the section at byte", "OTHER"},
      {"a revision with an object hidden in a string, its startxref missing its table, then a later signature",
       [&](const Signed& b) {
         Update u(b);
         // The line ends inside the string put the inner object at the start of a line, where a
         // scan for objects would find it, although to a parser it is just text.
         u.object(b.size, "<< /Note (\n" + std::to_string(b.content) + " 0 obj " + shown + " endobj\n) >>");
         std::string first = startxref_moved(u.table(), 3);
         Update v(first, last_startxref(first), u.size, b.root);
         v.later_signature(b, b.size + 1);
         return sealed(v.table());
       },
       "the /Prev of the section at byte", "OTHER"},
  };
  // Misses to both sides, near and far. The row's lambda captures the value by copy, as it runs
  // after the loop is over.
  for (int miss : {-30, -3, 2, 20}) {
    rows.push_back({"a later signature's revision whose /Prev misses the signed table by " + std::to_string(miss),
                    [miss](const Signed& b) {
                      Update u(b);
                      u.prev = static_cast<std::uint64_t>(static_cast<long long>(b.startxref) + miss);
                      u.later_signature(b, b.size);
                      return sealed(u.table());
                    },
                    "the /Prev of the section at byte", "OTHER"});
  }
  run_rows(base, rows);
}

// Unlike the hand-written rows, these files come from real signing tools. A second signature adds
// or fills a signature field, hence FORM_FILLING instead of NONE.
TEST_F(RevisionAudit, SignaturesOfGenuineWriters) {
  PdfSpec spec;
  // signed_file() signs into Signature1, so this field stays empty for mutool to fill later.
  spec.fields = {{"Prepared", "/Sig", true, {}}};
  const Signed base = signed_file("prepared", spec);
  const Signed streams = signed_file("streams", spec, {"--object-streams=generate"});
  const SigningPki& p = signing_pki();

  // Our own second signature, on a file with a table and on one with
  // cross-reference and object streams.
  for (const Signed* s : {&base, &streams}) {
    SCOPED_TRACE(s->file.filename().string());
    fs::path twice = dir / ("twice_" + s->file.filename().string());
    sign_pdf_with_ec(s->file, twice, "Signature2");
    Outcome o = check(twice);
    EXPECT_TRUE(o.reasons.empty()) << joined(o.reasons);
    EXPECT_EQ(o.summary, extended("FORM_FILLING"));
  }

  // poppler's pdfsig, and MuPDF signing the prepared field.
  fs::path nss = dir / "nss", p12 = dir / "signer.p12";
  // Order matters here: the key is exported first, the database folder has to exist before
  // certutil sets it up, and pk12util then imports into it. The friendly name given to openssl is
  // the nickname pdfsig selects the certificate by.
  ASSERT_EQ(
      run_process({"openssl", "pkcs12", "-export", "-inkey", p.rsa.key_pem.string(), "-in", p.rsa.cert_pem.string(),
                   "-certfile", p.chain_pem.string(), "-name", "signer", "-passout", "pass:test", "-out", p12.string()})
          .exit_status,
      0);
  fs::create_directories(nss);
  ASSERT_EQ(run_process({"certutil", "-N", "--empty-password", "-d", nss.string()}).exit_status, 0);
  ASSERT_EQ(run_process({"pk12util", "-i", p12.string(), "-d", nss.string(), "-W", "test"}).exit_status, 0);
  fs::path by_pdfsig = dir / "by_pdfsig.pdf";
  ProcessResult r = run_process(
      {"pdfsig", "-nssdir", nss.string(), "-nick", "signer", "-add-signature", base.file.string(), by_pdfsig.string()});
  // Success is judged by the output file, not by the exit status; the tool's error text is shown
  // if the file is absent.
  ASSERT_TRUE(fs::exists(by_pdfsig)) << r.err;

  // mutool is told which field to sign by object number, so it is looked up in the signed file
  // first.
  int prepared = PdfObjects(base.file).field("Prepared").getObjectID();
  fs::path by_mutool = dir / "by_mutool.pdf";
  r = run_process({"mutool", "sign", "-s", p12.string(), "-P", "test", "-o", by_mutool.string(), base.file.string(),
                   std::to_string(prepared)});
  ASSERT_EQ(r.exit_status, 0) << r.err << r.out;

  for (const fs::path& f : {by_pdfsig, by_mutool}) {
    SCOPED_TRACE(f.filename().string());
    Outcome o = check(f);
    EXPECT_TRUE(o.reasons.empty()) << joined(o.reasons);
    EXPECT_EQ(o.summary, extended("FORM_FILLING"));
  }
}

}  // namespace
