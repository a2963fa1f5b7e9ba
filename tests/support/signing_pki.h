// The signers the signing tests share, made once per test process: a root,
// an intermediate, an RSA signer with the qualified-signature extensions and
// an EC signer with only the digital-signature key usage, and an NSS folder
// that trusts the root (for poppler's pdfsig).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/pki.h"

namespace testing_support {

struct SigningPki {
  std::filesystem::path dir;
  Issued root;
  Issued inter;
  Issued rsa;  // issued by `inter`: nonRepudiation, QcCompliance, QcSSCD, QcType eSign, a policy
  Issued ec;   // issued by `inter`: P-256, digitalSignature only
  std::filesystem::path nss;
  std::filesystem::path chain_pem;  // inter and root, PEM
};

const SigningPki& signing_pki();

// Signs the PDF `in` into `out` in the signature field `field` with the EC
// signer (the intermediate beside it), as the program signs.
void sign_pdf_with_ec(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& field);
// The same with `signer`, `chain` (DER) beside it.
void sign_pdf_with(const Issued& signer, const std::vector<std::string>& chain, const std::filesystem::path& in,
                   const std::filesystem::path& out, const std::string& field);

}  // namespace testing_support
