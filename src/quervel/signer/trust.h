// Trust anchors, and the names and qualified-signature facts of a signer's
// certificate, for both validations.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pathval/pathval.h"
#include "quervel/signer/records.h"

namespace quervel::signer {

// The system's CA bundle, then the resource "ca-bundle.pem" when it is a
// regular file; read again at every call.
std::vector<pathval::Cert> load_trust_roots();
// The system bundle's path (a build setting); tests point it elsewhere.
std::filesystem::path system_ca_bundle_path();
void set_system_ca_bundle_for_testing(std::filesystem::path path);

// The signer's names, the issuer's names and the qualified facts of one DER
// certificate. Throws when the certificate cannot be parsed or its key
// usage (or any extension) is malformed or repeated.
std::tuple<SignerInfo, IssuerInfo, QualifiedInfo> extract_signer_info(std::string_view cert_der);

}  // namespace quervel::signer
