// Validation of signed PDF files and .p7m envelopes into result records.
// Both block the calling thread (a worker) while they fetch revocation data.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "quervel/signer/records.h"

namespace quervel::signer {

// Every filled signature field of a PDF, in signing order. Throws for an
// unreadable file or trust bundle and a file the PDF reader cannot read;
// records the other problems in the result.
ValidationResult validate_pdf(const std::filesystem::path& input_pdf);

// Every signer of every layer of a .p7m, outer layer first; an envelope in
// PEM armour is validated as the DER inside it. Throws for an unreadable
// file or trust bundle, and for a broken outer envelope structure; records
// the other problems in the result.
ValidationResult validate_p7m(const std::filesystem::path& input_file);

// A failure as a report line names it: its text with surrounding white space
// removed, or its type's name when that leaves nothing; never empty.
std::string describe_error(const std::exception& error);

}  // namespace quervel::signer
