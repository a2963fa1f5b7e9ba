/*
 * Signs with SHA-256 through OpenSSL, reading the PEM key from its file at each signature, while
 * the DER certificates are copied once at construction.
 */
#include "support/key_signer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testing_support {

KeySigner::KeySigner(const std::filesystem::path& key_pem, const std::string& cert_der,
                     std::vector<std::string> extra_der)
    : key_(key_pem), cert_(cert_der.begin(), cert_der.end()) {
  for (const std::string& e : extra_der) extra_.emplace_back(e.begin(), e.end());
}

pdfsig::Bytes KeySigner::certificate() { return cert_; }
std::vector<pdfsig::Bytes> KeySigner::extra_certificates() { return extra_; }
// Derived from the certificate's key, so the certificate must belong to the key file for the two
// to agree.
pdfsig::Bytes KeySigner::signature_algorithm() {
  return pdfsig::signature_algorithm_for(pdfsig::certificate_key(cert_));
}

pdfsig::Bytes KeySigner::sign(pdfsig::View data) {
  std::unique_ptr<FILE, decltype(&fclose)> f(fopen(key_.c_str(), "r"), fclose);
  if (!f) throw std::runtime_error("cannot open " + key_.string());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot read " + key_.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  // The call with a null buffer only asks for the largest size the signature can have.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, data.data(), data.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  pdfsig::Bytes sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1) throw std::runtime_error("signing failed");
  // The second call sets `n` to the real length, which can be smaller: a DER-encoded ECDSA
  // signature varies by a few bytes.
  sig.resize(n);
  // Reached only on success, so failed attempts are not counted.
  ++signatures;
  return sig;
}

}  // namespace testing_support
