// Validation of signed PDF files and .p7m envelopes into result records.
// Both block the calling thread (a worker) while they fetch revocation data.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pathval/pathval.h"
#include "pdfsig/pdfsig.h"
#include "quervel/signer/records.h"

namespace quervel::signer {

// All the fetches of one validation (issuers, OCSP responses, CRLs) end
// within this time from the first; what has not come by then counts as
// revocation information that cannot be had (soft-fail).
inline constexpr std::chrono::seconds FETCH_DEADLINE{15};

// The settings of every validation context: fetching allowed, soft-fail
// revocation, 10 s per request, FETCH_DEADLINE for them all.
pathval::Options validation_options();

// Every filled signature field of a PDF, in signing order. Throws for an
// unreadable file or trust bundle and a file the PDF reader cannot read;
// records the other problems in the result.
ValidationResult validate_pdf(const std::filesystem::path& input_pdf);

// The signatures of a document already open.
void validate_pdf_document(pdfsig::Document& doc, pathval::Context& context, ValidationResult& result);

// Every signer of every layer of a .p7m, outer layer first; an envelope in
// PEM armour is validated as the DER inside it. Throws for an unreadable
// file or trust bundle, and for a broken outer envelope structure; records
// the other problems in the result.
ValidationResult validate_p7m(const std::filesystem::path& input_file);

// The layer walk of validate_p7m over bytes already open.
void validate_p7m_layers(const pdfsig::ByteSource& data, pathval::Context& context, ValidationResult& result);

// What a signature's report says of the certificates whose revocation could
// not be checked: the most telling reason (the first in pathval's order; of
// equal ones, the certificate nearest the signer), none when there are none.
std::optional<RevocationInfo> revocation_info(const std::vector<pathval::UncheckedRevocation>& unchecked);

// A failure as a report line names it: its text with surrounding white space
// removed, or its type's name when that leaves nothing; never empty.
std::string describe_error(const std::exception& error);

}  // namespace quervel::signer
