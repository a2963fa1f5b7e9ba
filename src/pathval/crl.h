// A CRL read for one certificate, in memory that does not grow with the
// number of its entries.
#pragma once

#include <openssl/types.h>

#include <optional>
#include <string_view>

#include "crypto/crypto.h"

namespace pathval::detail {

struct CrlForCert {
  // The CRL as OpenSSL decodes it, every entry left out but those of the
  // certificate's serial number: its issuer, times and extensions are the
  // CRL's own.
  crypto::Owned<X509_CRL> crl;
  // The CRL's signature, checked over the CRL as it was signed (every
  // entry) with the issuer's key.
  bool signature_ok = false;
};

// `body`: one CRL in DER, or a PEM "X509 CRL" block. The entries are looked
// through in place; OpenSSL never sees the whole list, which it would hold
// at a few hundred bytes an entry. None when `body` is not a CRL.
std::optional<CrlForCert> read_crl_for(std::string_view body, X509* cert, EVP_PKEY* issuer_key);

}  // namespace pathval::detail
