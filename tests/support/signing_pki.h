// The signers the signing tests share, made once per test process: a root,
// an intermediate, an RSA signer with the qualified-signature extensions and
// an EC signer with only the digital-signature key usage, and an NSS folder
// that trusts the root (for poppler's pdfsig).
#pragma once

#include <filesystem>

#include "support/pki.h"

namespace testing_support {

struct SigningPki {
  std::filesystem::path dir;
  Issued root;
  Issued inter;
  Issued rsa;   // issued by `inter`: nonRepudiation, QcCompliance, QcSSCD, QcType eSign, a policy
  Issued ec;    // issued by `inter`: P-256, digitalSignature only
  std::filesystem::path nss;
  std::filesystem::path chain_pem;  // inter and root, PEM
};

const SigningPki& signing_pki();

}  // namespace testing_support
