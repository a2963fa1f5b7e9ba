// Small PDF files made by the tests: classic tables, form fields, an
// information dictionary and XMP metadata, padding for large files, and a
// hybrid-reference file. Other forms (object streams, PDF 2.0, encryption)
// come from running qpdf over these.
#pragma once

#include <qpdf/QPDF.hh>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct PdfField {
  std::string name;                    // partial name (/T)
  std::string type;                    // "/Tx", "/Sig", or "" for a container of `kids`
  bool widget_on_page = true;          // merged widget in the first page's /Annots (terminal fields)
  std::vector<PdfField> kids;
};

struct PdfSpec {
  std::string version = "1.4";
  std::optional<std::string> catalog_version;  // the catalog's /Version, e.g. "1.6"
  int pages = 1;
  std::optional<std::string> producer = "Test Producer";  // none: no /Info at all
  bool xmp = false;                    // a /Metadata packet with xmp:ModifyDate and pdf:Producer
  bool id = true;                      // a trailer /ID
  std::vector<PdfField> fields;        // an /AcroForm with these (none: no /AcroForm)
  int sig_flags = -1;                  // /SigFlags of the form; -1: absent
  bool need_appearances = false;
  std::size_t padding = 0;             // bytes of one extra, unreferenced-by-content stream
  bool hybrid = false;                 // a classic table whose trailer names /XRefStm
  bool annots_indirect = false;        // the first page's /Annots as an indirect array
  bool final_newline = true;           // the file ends with "%%EOF\n" rather than "%%EOF"
};

std::string make_pdf(const PdfSpec& spec);
void write_pdf(const std::filesystem::path& path, const PdfSpec& spec);

// Runs qpdf with `args` on `in` to `out`; throws with its output unless it succeeded.
void qpdf_convert(const std::filesystem::path& in, const std::filesystem::path& out,
                  const std::vector<std::string>& args);

// Changing PDFs the way other tools do: incremental updates written by hand.

// Appends one update with a classic cross-reference table that writes each
// object of `objects` (number -> body; an empty body frees the number), and
// a trailer that keeps /Info, /ID and /Encrypt (`root` in place of /Root when given).
// Returns where each object was written.
std::map<int, std::size_t> append_update(const std::filesystem::path& file, const std::map<int, std::string>& objects,
                                         const std::string& root = "");

// "N 0 R".
std::string ref(int n);

// `data` packed as a zlib stream (/FlateDecode).
std::string deflated(std::string_view data, int level = 9);
// `dict` with each key set to its value (PDF syntax, which may name objects
// that an update adds), as text.
std::string edited(QPDFObjectHandle dict, const std::vector<std::pair<std::string, std::string>>& entries);
// The array `list` (of references, or nothing) with `item` added at the end, or first.
std::string with_item(QPDFObjectHandle list, const std::string& item, bool first = false);

// A document's objects, to write changed versions of them.
struct PdfObjects {
  explicit PdfObjects(const std::filesystem::path& file);
  QPDFObjectHandle page();                          // the first page (through inner nodes)
  QPDFObjectHandle field(const std::string& name);  // the field of that qualified name
  int size();                                       // the trailer's /Size
  // The object's dictionary with `key` set to `value` (PDF syntax), as text.
  static std::string with(QPDFObjectHandle dict, const std::string& key, const std::string& value);
  // The same, for a value that names objects the update itself adds.
  static std::string with_ref(QPDFObjectHandle dict, const std::string& key, const std::string& value);
  QPDF q;
};

}  // namespace testing_support
