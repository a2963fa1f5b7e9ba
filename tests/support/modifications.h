// The modification analysis's tests share these: small files signed by our
// facility, then changed by an update written by hand (append_update,
// PdfObjects), and validated offline under the test root; tables of rows,
// each a change and the level it must get.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/pdfs.h"
#include "support/temp_dir.h"

namespace testing_support {

using Objects = std::map<int, std::string>;

// A signature value written by hand into an update; seal() then makes its
// byte range leave out exactly its own /Contents, as the byte range of a
// signature that signs the revision adding it does (the analysis checks
// nothing more of a later signature).
inline const std::string SEALED = "/ByteRange [0 0000000000 0000000000 0000000000] /Contents <0000>";
void seal(const std::filesystem::path& file);

// Appends one update writing the objects `objects` gives for the file as it is; sealed when asked.
void update(const std::filesystem::path& file, const std::function<Objects(PdfObjects&)>& objects, bool sealed = false);

// Adds objects that put the new field `field` into the form (at the end of
// /Fields, or first) and its widget on the page.
void add_to_form(PdfObjects& d, Objects& o, int field, bool first = false);

// `text`, a dictionary, with `entries` added at its end.
std::string with_entries(const std::string& text, const std::string& entries);

// A grey box, which every viewer draws.
inline const std::string STREAM_SHOWN =
    "<< /Type /XObject /Subtype /Form /BBox [0 0 100 20] /Length 21 >>\nstream\n0.5 g 0 0 100 20 re f\nendstream";
inline const std::string INVISIBLE = "/Rect [0 0 0 0] /F 132";
inline const std::string VISIBLE = "/Rect [300 100 400 120] /F 4 /AP << /N {ap} >>";

// An update adding the signature field `name` whose value is `sig`, its
// widget on the page with `widget` (rectangle, flags, appearance; "{ap}"
// names a small appearance stream), at the end of /Fields or first;
// `page_entries` go into the page with it.
std::function<void(const std::filesystem::path&)> new_signature(const std::string& name, const std::string& sig,
                                                                const std::string& widget = INVISIBLE,
                                                                bool first = false,
                                                                const std::string& page_entries = "");

class Analysis : public ::testing::Test {
 protected:
  // `spec` written, changed by `prepare` before signing, then signed by our
  // facility into `field`.
  std::filesystem::path signed_file(const std::string& name, const PdfSpec& spec,
                                    const std::function<void(const std::filesystem::path&)>& prepare,
                                    const std::string& field = "Signature1");

  // The summary of `field`'s signature, validated offline under the test root.
  std::string summary(const std::filesystem::path& file, const std::string& field = "Signature1");

  static std::string extended(const std::string& level) {
    bool ok = level != "OTHER";
    return "INTACT:TRUSTED,EXTENDED_WITH_" + level + (ok ? ",ACCEPTABLE_MODIFICATIONS" : ",ILLEGAL_MODIFICATIONS");
  }

  std::filesystem::path copy(const std::filesystem::path& from, const std::string& to) {
    write_file(dir / to, read_file(from));
    return dir / to;
  }

  TempDir dir;
};

struct Row {
  const char* name;
  std::function<void(const std::filesystem::path&)> change;
  std::string level;
};

// Each row applied to a copy of `base`; the summary it gets must be the
// row's level, extended. VDEBUG in the environment turns the debug records on.
void run(Analysis* test, const std::filesystem::path& base, const std::vector<Row>& rows,
         const std::function<std::string(const std::filesystem::path&)>& summary);

}  // namespace testing_support
