// Signing a PDF as PAdES and any file as a CAdES .p7m with a certificate on
// a token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quervel::signer {

struct SignPdfOptions {
  std::string field_name = "Signature1";
  std::optional<std::vector<std::filesystem::path>> other_certs;  // extra certificate files
  std::optional<std::string> reason;
  std::optional<std::string> location;
  bool use_raw_mechanism = true;
  // The DER of the certificate the caller chose: only a token that holds it
  // under `cert_id` signs (tokens may share a label).
  std::optional<std::vector<std::uint8_t>> expected_cert;
};

// Sign a PDF file (PAdES) using a PKCS#11 token. Raises on error.
//
// Writes `input_pdf` followed by an incremental update with a PAdES signature
// in the field to `output_pdf` (which may be the same file), beside it first
// and moved over it only when complete; after a failure the output is as it
// was. An empty output name, an output that is not a regular file and an
// output folder where no file can be created (missing, read-only) are
// refused before the card is asked for anything.
void sign_pdf(const std::filesystem::path& input_pdf, const std::filesystem::path& output_pdf, std::string_view pin,
              const std::vector<std::uint8_t>& cert_id, const std::string& lib_path, const std::string& token_label,
              const SignPdfOptions& options = {});

struct SignP7mOptions {
  std::optional<std::vector<std::filesystem::path>> other_certs;
  bool detached = false;
  bool use_raw_mechanism = true;
  std::optional<std::vector<std::uint8_t>> expected_cert;  // as for sign_pdf
};

// Sign a file and create a P7M (CAdES) signature. Raises on error.
//
// A DER CMS SignedData (CAdES-BES, SHA-256) with the file embedded unless
// `detached`; the same output rules as sign_pdf.
void sign_p7m(const std::filesystem::path& input_file, const std::filesystem::path& output_file, std::string_view pin,
              const std::vector<std::uint8_t>& cert_id, const std::string& lib_path, const std::string& token_label,
              const SignP7mOptions& options = {});

}  // namespace quervel::signer
