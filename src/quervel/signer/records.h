// The records a validation reports in, and the identifiers of the
// qualified-certificate statements it reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quervel/oids.h"

namespace quervel::signer {

// Names from the subject of the signer's certificate; an absent attribute is "".
struct SignerInfo {
  std::string common_name;
  std::string organization;
  std::string country;
  std::string serial_number;  // the subject's serialNumber attribute (e.g. a tax code)
  std::string given_name;
  std::string surname;
  friend bool operator==(const SignerInfo&, const SignerInfo&) = default;
};

// Names from the issuer of the signer's certificate.
struct IssuerInfo {
  std::string common_name;
  std::string organization;
  std::string country;
  friend bool operator==(const IssuerInfo&, const IssuerInfo&) = default;
};

struct QualifiedInfo {
  bool is_qualified = false;
  bool qc_compliance = false;
  bool qc_sscd = false;
  std::string qc_type;  // "eSignature", "eSeal" or ""
  friend bool operator==(const QualifiedInfo&, const QualifiedInfo&) = default;
};

// A signature whose certificates' revocation could not be checked.
// Revocation is soft-fail, so the signature may still be trusted; this says
// that it was not confirmed, and why.
struct RevocationInfo {
  std::string status;        // "UNCHECKED"
  std::string reason;        // the most telling reason's word: "TIMEOUT", "FOREIGN_SIGNER", ... (pathval::Unchecked)
  std::string certificate;   // whose status that is: its common name, else its whole subject
  std::size_t position = 0;  // of that certificate in the path: 0 the signer's own, 1 its issuer, ...
  std::string detail;        // every certificate without a status, each source and what it gave
  friend bool operator==(const RevocationInfo&, const RevocationInfo&) = default;
};

// The outcome for one signature: a PDF signature field or one signer of a
// .p7m layer.
struct SignatureResult {
  std::string field_name;
  bool intact = false;
  bool valid = false;
  bool trusted = false;
  std::string coverage;  // a coverage level name, "UNKNOWN" or "ERROR"
  bool bottom_line = false;
  std::string summary;
  std::string signing_time;
  std::optional<SignerInfo> signer;
  std::optional<IssuerInfo> issuer;
  std::optional<QualifiedInfo> qualified;
  // None when revocation was checked, or when no path was validated.
  std::optional<RevocationInfo> revocation;
  friend bool operator==(const SignatureResult&, const SignatureResult&) = default;
};

// The outcome for one file.
struct ValidationResult {
  bool all_valid = false;
  std::vector<SignatureResult> signatures;
  std::optional<std::string> error;  // a file-level problem; shown alone when set
  friend bool operator==(const ValidationResult&, const ValidationResult&) = default;
};

// The certificate model's identifiers, under the names the validation uses.
inline constexpr std::string_view QC_STATEMENTS_OID = QCStatementOID::QC_STATEMENTS_EXT;
inline constexpr std::string_view QC_COMPLIANCE_OID = QCStatementOID::ETSI_QC_COMPLIANCE;
inline constexpr std::string_view QC_SSCD_OID = QCStatementOID::ETSI_QC_SSCD;
inline constexpr std::string_view QC_TYPE_OID = QCStatementOID::ETSI_QC_TYPE;
inline constexpr std::string_view QC_TYPE_ESIGN_OID = QCStatementOID::ETSI_QC_TYPE_ESIGN;
inline constexpr std::string_view QC_TYPE_ESEAL_OID = QCStatementOID::ETSI_QC_TYPE_ESEAL;

}  // namespace quervel::signer
