/*
 * Checks the signatures embedded in a PDF and gathers one result per signature plus a verdict for
 * the whole document. validate_pdf loads the trust roots, opens the file leniently and passes the
 * document and a validation context to validate_pdf_document, which appends to the caller's
 * result. An ordinary failure in one signature becomes that signature's result, while running out
 * of memory or hitting a reading limit abandons the whole file. The caller must set all_valid to
 * true beforehand, because the loop can only lower it.
 */
#include <map>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include "log/log.h"
#include "quervel/signer/errors.h"
#include "quervel/signer/layer.h"
#include "quervel/signer/memory.h"
#include "quervel/signer/trust.h"
#include "quervel/signer/validate.h"
#include "quervel/signer/validate_log.h"

namespace quervel::signer {
namespace {

// The signer's records and signing time, read from the signature's own CMS;
// what cannot be read stays empty.
void fill_signer_details(const pdfsig::EmbeddedSignature& s, SignatureResult& r) {
  std::optional<pdfsig::SignerDetails> details = pdfsig::signer_details(s);
  if (!details) return;
  if (details->certificate) {
    try {
      auto [signer_info, issuer_info, qualified] = extract_signer_info(details->certificate->der());
      r.signer = signer_info;
      r.issuer = issuer_info;
      r.qualified = qualified;
    } catch (const std::exception&) {
    }
  }
  // Taken even when there is no certificate or its details could not be extracted.
  r.signing_time = details->signing_time;
}

}  // namespace

void validate_pdf_document(pdfsig::Document& doc, pathval::Context& context, ValidationResult& result) {
  std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
  if (signatures.empty()) {
    result.all_valid = false;
    result.error = "No signatures found in the PDF.";
    qlog::debug(kValidationLogger, *result.error);
    return;
  }
  qlog::debug(kValidationLogger, std::to_string(signatures.size()) + " signature field(s) to check");
  // One signature value copied into many fields is read once.
  std::map<std::string_view, SignatureResult> details;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    const pdfsig::EmbeddedSignature& s = signatures[i];
    SignatureResult r;
    if (auto it = details.find(s.contents); it != details.end()) {
      r = it->second;
    } else {
      fill_signer_details(s, r);
      // Stored before the field name and the status are filled in, so a copy passes on the signer
      // details but no verdict. The key is a view of the contents held in signatures, which must
      // not change while the map is in use.
      details.emplace(s.contents, r);
    }
    r.field_name = s.field_name;
    try {
      pdfsig::PdfSignatureStatus status = pdfsig::validate_signature(doc, signatures, i, context);
      r.intact = status.intact;
      r.valid = status.valid;
      r.trusted = status.trusted;
      r.coverage = pdfsig::to_string(status.coverage);
      r.bottom_line = status.bottom_line;
      r.summary = status.summary();
      r.revocation = revocation_info(status.unchecked_revocation);
    } catch (const std::bad_alloc&) {
      throw;  // the whole validation fails, naming the file
    } catch (const pdfsig::PdfLimitError&) {
      throw;  // the file is refused, not a signature
    } catch (const std::exception& e) {
      // The exception may come after some fields were set, for example from summary(), so the
      // verdicts are put back to false.
      r.intact = r.valid = r.trusted = false;
      r.coverage = "ERROR";
      r.bottom_line = false;
      r.summary = describe_error(e);
    }
    // One failure decides: bottom lines of true, false, true leave all_valid false, yet the third
    // signature is still checked and reported.
    if (!r.bottom_line) result.all_valid = false;
    log_signature_result(r);
    result.signatures.push_back(std::move(r));
  }
}

namespace layer {

ValidationResult validate_pdf(const std::filesystem::path& input_pdf) {
  qlog::debug(kValidationLogger, "Validating the PDF " + input_pdf.string());
  std::vector<pathval::Cert> roots = load_trust_roots();
  return naming_the_file_when_memory_runs_out(input_pdf, Doing::VALIDATE, [&] {
    pathval::Context context(roots, validation_options());
    ValidationResult result;
    result.all_valid = true;
    std::optional<pdfsig::Document> doc;
    try {
      // std::system_error derives from std::runtime_error, so its handler must come first;
      // otherwise a missing file would be reported as one that does not open as a PDF.
      doc.emplace(input_pdf, pdfsig::Reading::LENIENT);
    } catch (const std::system_error&) {
      throw;  // the file itself: missing, unreadable, not a regular file
    } catch (const std::runtime_error& e) {
      qlog::debug(kValidationLogger, input_pdf.string() + " does not open as a PDF: " + e.what());
      throw not_opened(input_pdf, PdfUse::VALIDATE, e);
    }
    try {
      // A limit error here drops the signatures already checked, since the local result is
      // returned only on success.
      validate_pdf_document(*doc, context, result);
    } catch (const pdfsig::PdfLimitError& e) {
      // Found while reading the later revisions.
      qlog::debug(kValidationLogger, input_pdf.string() + " is refused: " + e.what());
      throw not_opened(input_pdf, PdfUse::VALIDATE, e);
    }
    return result;
  });
}

}  // namespace layer
}  // namespace quervel::signer
