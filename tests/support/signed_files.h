// Independent checks of signed files: the tools of other projects (qpdf,
// poppler's pdfsig, openssl cms) and a plain reading of the last signature
// of a PDF.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct PdfSignatureBytes {
  std::array<std::uint64_t, 4> byte_range{};
  std::string contents_hex;   // as written, reserved zeros included
  std::string cms_der;        // the DER object at the start of /Contents
  std::string signed_bytes;   // the two ranges joined
};
// The signature dictionary written last in the file.
PdfSignatureBytes last_pdf_signature(const std::string& pdf);

// `qpdf --check`: the output; throws unless it exits 0.
std::string qpdf_check(const std::filesystem::path& pdf);
// poppler's `pdfsig` on the file; with an NSS folder, its certificates are
// the trust anchors, otherwise certificates are not checked.
std::string poppler_pdfsig(const std::filesystem::path& pdf, const std::optional<std::filesystem::path>& nss_dir = {});
// An NSS folder trusting `root_pem`.
std::filesystem::path make_nss_dir(const std::filesystem::path& dir, const std::filesystem::path& root_pem);
// `openssl cms -verify -binary -inform DER` against `root_pem`; with `content`
// the signature is detached. Returns the verified content; throws on failure.
std::string openssl_cms_verify(const std::filesystem::path& cms_der, const std::filesystem::path& root_pem,
                               const std::optional<std::filesystem::path>& content = {});

// A DER ContentInfo of signedData with one signer, taken apart with our DER
// reader (so each element's exact encoding can be compared).
struct ParsedCms {
  std::string content_type;                 // dotted
  long long version = -1;
  std::vector<std::string> digest_algorithms;  // AlgorithmIdentifier DER
  std::string econtent_type;
  std::optional<std::string> econtent;
  std::vector<std::string> certificates;    // DER, in set order
  bool crls = false;
  std::size_t signer_count = 0;
  long long signer_version = -1;
  std::string sid_issuer;                   // Name DER
  std::string sid_serial;                   // INTEGER DER
  std::string digest_algorithm;
  std::vector<std::pair<std::string, std::string>> signed_attrs;  // (type, the value's DER), in order
  std::string signed_attrs_set;             // the attributes re-tagged as SET OF (what is signed)
  std::string signature_algorithm;
  std::string signature;
  bool unsigned_attrs = false;
};
ParsedCms parse_cms(const std::string& der);

}  // namespace testing_support
