#include <typeinfo>

#include "log/log.h"
#include "quervel/signer/validate.h"
#include "quervel/signer/validate_log.h"
#include "text/type_name.h"

namespace quervel::signer {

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
                                     yes_no(r.valid) + ", trusted " + yes_no(r.trusted) + ", coverage " +
                                     r.coverage + (r.summary.empty() ? "" : ": " + r.summary));
}

std::string error_text(const std::exception& error) {
  std::string text = error.what();
  std::size_t b = text.find_first_not_of(" \t\r\n\f\v");
  if (b != std::string::npos) {
    std::size_t e = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(b, e - b + 1);
  }
  return text::type_name(typeid(error));
}

}  // namespace quervel::signer
