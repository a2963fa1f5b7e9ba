// The PDF layer's insides: signing, validation and extraction as the
// module (or a program that links the layer, like sigtool) runs them, and
// the steps its own sources, insider tests and fuzz targets share. Nothing
// in the window includes this header: it brings in qpdf and OpenSSL.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pathval/pathval.h"
#include "pdfsig/pdfsig.h"
#include "quervel/signer/errors.h"
#include "quervel/signer/extract.h"
#include "quervel/signer/pdf_layer.h"
#include "quervel/signer/records.h"
#include "quervel/signer/sign.h"

namespace quervel::signer {

// All the fetches of one validation (issuers, OCSP responses, CRLs) end
// within this time from the first; what has not come by then counts as
// revocation information that cannot be had (soft-fail).
inline constexpr std::chrono::seconds FETCH_DEADLINE{15};

// The settings of every validation context: fetching allowed, soft-fail
// revocation, 10 s per request, FETCH_DEADLINE for them all.
pathval::Options validation_options();

// What to tell the user of `input`, which did not open as a PDF for `use`
// (`error`, the reader's own words, goes to the debug records): a limit it
// goes beyond, in words, or that it is no PDF, or a damaged one.
NotAPdfError not_opened(const std::filesystem::path& input, PdfUse use, const std::runtime_error& error);

// The signatures of a document already open.
void validate_pdf_document(pdfsig::Document& doc, pathval::Context& context, ValidationResult& result);

// The layer walk of validate_p7m over bytes already open, those of `file`
// (named in its errors).
void validate_p7m_layers(const pdfsig::ByteSource& data, const std::filesystem::path& file, pathval::Context& context,
                         ValidationResult& result);

// "Failed to parse P7M (layer N): " and a sentence that names `file` (the
// data, when empty) and says in words what is wrong with it (translated):
// `reason`, or the kind of fault of `error`, whose own text goes to the
// debug records.
std::string unreadable_envelope(const std::filesystem::path& file, int layer, const std::string& reason);
std::string unreadable_envelope(const std::filesystem::path& file, int layer, const std::exception& error);

// A signer's refusal in words (translated).
std::string refusal_reason(const pdfsig::SignerRefusal& refusal);

// The first value of attribute type `oid` (dotted) in `name`, as UTF-8; ""
// when there is none.
std::string attr(const X509_NAME* name, std::string_view oid);

// What a signature's report says of the certificates whose revocation could
// not be checked: the most telling reason (the first in pathval's order; of
// equal ones, the certificate nearest the signer), none when there are none.
std::optional<RevocationInfo> revocation_info(const std::vector<pathval::UncheckedRevocation>& unchecked);

// The layer's own versions of the functions of sign.h, validate.h and
// extract.h (which reach them through pdf_layer()); the same contracts.
namespace layer {

void sign_pdf(const std::filesystem::path& input_pdf, const std::filesystem::path& output_pdf, std::string_view pin,
              const std::vector<std::uint8_t>& cert_id, const std::string& lib_path, const std::string& token_label,
              const SignPdfOptions& options);
void sign_p7m(const std::filesystem::path& input_file, const std::filesystem::path& output_file, std::string_view pin,
              const std::vector<std::uint8_t>& cert_id, const std::string& lib_path, const std::string& token_label,
              const SignP7mOptions& options);
ValidationResult validate_pdf(const std::filesystem::path& input_pdf);
ValidationResult validate_p7m(const std::filesystem::path& input_file);
std::vector<std::uint8_t> extract_p7m(const std::filesystem::path& input_file);
std::vector<std::uint8_t> extract_p7m_data(const std::vector<std::uint8_t>& data);
void extract_p7m_to_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file);

// The table of the functions above; what the module hands the program.
const PdfLayer& linked();

}  // namespace layer

// Makes pdf_layer() the one linked into this program, so that no module is
// opened (sigtool, the tests that link the layer).
inline void link_pdf_layer() { use_pdf_layer(layer::linked()); }

}  // namespace quervel::signer
