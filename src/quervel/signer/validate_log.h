// The debug records of the validations (internal to signer/).
#pragma once

#include <string_view>

#include "quervel/signer/records.h"

namespace quervel::signer {

inline constexpr std::string_view kValidationLogger = "quervel.signer";

// One record of a signature's outcome, as the report shows it.
void log_signature_result(const SignatureResult& r);

}  // namespace quervel::signer
