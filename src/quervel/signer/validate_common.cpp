/*
 * Gives both validations their shared path options, the wording for PDFs that do not open, and the
 * form in which a signature's outcome and its unchecked revocations are reported.
 */
#include "log/log.h"
#include "quervel/i18n.h"
#include "quervel/signer/layer.h"
#include "quervel/signer/validate_log.h"

namespace quervel::signer {

NotAPdfError not_opened(const std::filesystem::path& input, PdfUse use, const std::runtime_error& error) {
  // Only a limit error brings a reason fit for the user; other errors get the general wording.
  if (const auto* limit = dynamic_cast<const pdfsig::PdfLimitError*>(&error)) {
    return not_a_pdf(input, use, limit->reason.say(_));
  }
  return not_a_pdf(input, use);
}

pathval::Options validation_options() {
  pathval::Options options;
  options.allow_fetching = true;
  options.check_revocation = true;
  options.timeout = std::chrono::seconds(10);
  options.deadline = FETCH_DEADLINE;
  return options;
}

void log_signature_result(const SignatureResult& r) {
  if (!qlog::enabled(kValidationLogger, qlog::Level::DEBUG)) return;
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
  qlog::debug(kValidationLogger, "Signature '" + r.field_name + "': intact " + yes_no(r.intact) + ", valid " +
                                     yes_no(r.valid) + ", trusted " + yes_no(r.trusted) + ", coverage " + r.coverage +
                                     (r.summary.empty() ? "" : ": " + r.summary) +
                                     (r.revocation ? "; revocation not checked (" + r.revocation->reason + ")" : ""));
}

std::optional<RevocationInfo> revocation_info(const std::vector<pathval::UncheckedRevocation>& unchecked) {
  if (unchecked.empty()) return std::nullopt;
  const pathval::UncheckedRevocation* told = &unchecked.front();
  for (const pathval::UncheckedRevocation& u : unchecked) {
    // The reason with the lowest enum value is the one reported, so the order of that enum
    // matters. The strict comparison keeps the first entry on a tie.
    if (u.reason < told->reason) told = &u;
  }
  RevocationInfo info;
  info.status = "UNCHECKED";
  info.reason = pathval::to_string(told->reason);
  X509* cert = told->cert.get();
  info.certificate = cert ? attr(X509_get_subject_name(cert), "2.5.4.3") : "";
  // A certificate without a common name is shown by its whole subject instead.
  if (info.certificate.empty()) info.certificate = told->cert.subject_text();
  info.position = told->position;
  for (const pathval::UncheckedRevocation& u : unchecked) {
    // The detail covers every unchecked certificate, not just the one chosen above, in the form
    // "A: x; B: y".
    info.detail += (info.detail.empty() ? "" : "; ") + u.cert.subject_text() + ": " + u.detail;
  }
  return info;
}

}  // namespace quervel::signer
