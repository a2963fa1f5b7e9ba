// The checks of a PAdES-signed PDF that the facility's tests and the
// token's end-to-end tests share: the independent tools, every row of the
// incremental update, and the CMS in /Contents.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pdfsig/pdfsig.h"
#include "support/pdfs.h"

namespace testing_support {

// qpdf --check, poppler's pdfsig (valid, whole document, trusted) and
// openssl cms over the signed ranges; the output starts with the input.
void expect_valid_signature(const std::filesystem::path& in, const std::filesystem::path& out);

// The field of that qualified name, or a null object.
QPDFObjectHandle field_named(QPDF& q, const std::string& name);

// Inputs of the signing tables and what their signed form must carry.
struct PdfInputRow {
  std::string label;
  PdfSpec spec;
  std::vector<std::string> qpdf_args;  // run over the described file first when set
  bool ec = false;                     // signed with the EC signer
  std::string want_version;            // catalog /Version after signing; "" for none
  bool want_esic = true;
  bool want_iso = false;
  bool existing_field = false;
  bool xref_stream = false;            // the input's last section is a stream
};
std::vector<PdfInputRow> pdf_input_rows();
void write_input(const PdfInputRow& row, const std::filesystem::path& path);

// Every row of the update table, read back from `out` against `in`.
void expect_whole_update(const PdfInputRow& row, const std::filesystem::path& in, const std::filesystem::path& out);

// The CMS in /Contents of `out_pdf` as PAdES asks, made for `cert_der` with
// `extra_der`; `trial_signer` sizes the expected reserve (its certificates
// are those of the signature).
void expect_pades_cms(const std::filesystem::path& out_pdf, pdfsig::Signer& trial_signer, const std::string& cert_der,
                      std::vector<std::string> extra_der, bool ec);

}  // namespace testing_support
