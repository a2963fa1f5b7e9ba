#include "pathval/crl.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "der/der.h"

namespace pathval::detail {
namespace {

der::View view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool is_time(const der::Tag& t) { return t == der::UTC_TIME || t == der::GENERALIZED_TIME; }

// The DER of a PEM "X509 CRL" block, or none.
std::optional<std::string> pem_crl(std::string_view body) {
  crypto::Owned<BIO> bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
  if (!bio) return std::nullopt;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) break;
    crypto::Owned<char> owned_name(name), owned_header(header);
    crypto::Owned<unsigned char> owned_data(data);
    if (std::strcmp(name, PEM_STRING_X509_CRL) == 0) {
      return std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    }
  }
  ERR_clear_error();
  return std::nullopt;
}

// An INTEGER's contents as DER allows them: not empty, minimal.
bool minimal_integer(der::View v) {
  return !v.empty() && !(v.size() > 1 && ((v[0] == 0x00 && !(v[1] & 0x80)) || (v[0] == 0xFF && (v[1] & 0x80))));
}

// The contents octets of the certificate's serial number.
std::string serial_of(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &der);
  if (n <= 0) return {};
  crypto::Owned<unsigned char> owned(der);
  std::string encoded(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  try {
    der::Tlv t = der::parse_single(view(encoded));
    return std::string(reinterpret_cast<const char*>(t.value.data()), t.value.size());
  } catch (const der::Error&) {
    return {};
  }
}

// The signature over `tbs` (its whole encoding) with OpenSSL's handling of
// the algorithm identifier (RSA-PSS and EdDSA too).
bool verify(der::View tbs, der::View algorithm, der::View signature, EVP_PKEY* key) {
  if (!key) return false;
  const unsigned char* p = algorithm.data();
  crypto::Owned<X509_ALGOR> alg(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(algorithm.size())));
  p = signature.data();
  crypto::Owned<ASN1_STRING> sig(d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(signature.size())));
  if (!alg || !sig) return false;
  int md = NID_undef, key_type = NID_undef;
  if (OBJ_find_sigid_algs(OBJ_obj2nid(alg->algorithm), &md, &key_type) && md != NID_undef) {
    // What ASN1_item_verify does for an algorithm with a digest, over the
    // bytes where they lie rather than over a copy of them.
    const EVP_MD* digest = EVP_get_digestbynid(md);
    crypto::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if ((sig->flags & 0x7) || !digest || !ctx || !EVP_PKEY_is_a(key, OBJ_nid2sn(key_type)) ||
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, EVP_MD_get0_name(digest), nullptr, nullptr, key, nullptr) != 1) {
      return false;
    }
    return EVP_DigestVerify(ctx.get(), sig->data, static_cast<std::size_t>(sig->length), tbs.data(), tbs.size()) == 1;
  }
  // The others (RSA-PSS, EdDSA) through ASN1_item_verify itself, which
  // signs what an item encodes to: an ANY holding a SEQUENCE keeps its
  // whole encoding and writes it back as it is, what was signed byte for
  // byte. Both live on the stack and only borrow the bytes.
  ASN1_STRING data{};
  data.type = V_ASN1_SEQUENCE;
  data.length = static_cast<int>(tbs.size());
  data.data = const_cast<std::uint8_t*>(tbs.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast): only read
  ASN1_TYPE any{};
  any.type = V_ASN1_SEQUENCE;
  any.value.sequence = &data;
  return ASN1_item_verify(ASN1_ITEM_rptr(ASN1_ANY), alg.get(), sig.get(), &any, key) == 1;
}

}  // namespace

std::optional<CrlForCert> read_crl_for(std::string_view body, X509* cert, EVP_PKEY* issuer_key) {
  std::optional<std::string> pem;
  if (body.starts_with("-----BEGIN")) {
    pem = pem_crl(body);
    if (!pem) return std::nullopt;
    body = *pem;
  }
  ERR_clear_error();
  try {
    // CertificateList ::= SEQUENCE { tbsCertList, signatureAlgorithm, signatureValue }
    // (bytes after it are ignored, as OpenSSL does).
    der::Reader outer(view(body));
    der::Reader list = der::children(outer.next(der::SEQUENCE));
    der::Tlv tbs = list.next(der::SEQUENCE);
    der::Tlv algorithm = list.next(der::SEQUENCE);
    der::Tlv signature = list.next(der::BIT_STRING);
    list.expect_end();
    if (tbs.encoded.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;

    // TBSCertList ::= SEQUENCE { version INTEGER OPTIONAL, signature, issuer,
    //   thisUpdate, nextUpdate OPTIONAL, revokedCertificates SEQUENCE OF
    //   OPTIONAL, crlExtensions [0] OPTIONAL }: what comes before the
    // entries and after them is kept as it is.
    der::Reader fields = der::children(tbs);
    if (fields.next_is(der::INTEGER)) fields.next();
    der::Tlv inner_algorithm = fields.next(der::SEQUENCE);
    fields.next(der::SEQUENCE);
    if (!is_time(fields.peek_tag())) return std::nullopt;
    der::Tlv last = fields.next();
    if (!fields.empty() && is_time(fields.peek_tag())) last = fields.next();
    const std::uint8_t* head_end = last.encoded.data() + last.encoded.size();
    der::View head(tbs.value.data(), static_cast<std::size_t>(head_end - tbs.value.data()));

    std::vector<der::View> entries;
    if (fields.next_is(der::SEQUENCE)) {
      const std::string serial = serial_of(cert);
      der::Reader list_of = der::children(fields.next());
      while (!list_of.empty()) {
        // SEQUENCE { userCertificate INTEGER, revocationDate Time, crlEntryExtensions OPTIONAL }
        der::Tlv entry = list_of.next(der::SEQUENCE);
        der::Reader e = der::children(entry);
        der::Tlv number = e.next(der::INTEGER);
        if (!minimal_integer(number.value) || e.empty() || !is_time(e.next().tag)) return std::nullopt;
        if (number.value.size() == serial.size() &&
            std::memcmp(number.value.data(), serial.data(), serial.size()) == 0) {
          entries.push_back(entry.encoded);
        }
      }
    }
    der::View tail;
    if (fields.next_is(der::context(0, true))) tail = fields.next().encoded;
    fields.expect_end();

    // The same CRL with only those entries, for OpenSSL's reading of the rest.
    der::Bytes kept;
    for (der::View e : entries) kept.insert(kept.end(), e.begin(), e.end());
    der::Bytes revoked;
    if (!entries.empty()) revoked = der::encode(der::SEQUENCE, kept);  // an empty list is left out
    der::Bytes tbs_kept = der::encode(der::SEQUENCE, der::concat({head, revoked, tail}));
    der::Bytes small = der::sequence({tbs_kept, algorithm.encoded, signature.encoded});
    const unsigned char* p = small.data();
    CrlForCert out;
    out.crl.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(small.size())));
    if (!out.crl) {
      ERR_clear_error();
      return std::nullopt;
    }
    // As X509_CRL_verify: the algorithm signed inside must be the one outside.
    out.signature_ok = std::equal(inner_algorithm.encoded.begin(), inner_algorithm.encoded.end(),
                                  algorithm.encoded.begin(), algorithm.encoded.end()) &&
                       verify(tbs.encoded, algorithm.encoded, signature.encoded, issuer_key);
    ERR_clear_error();
    return out;
  } catch (const der::Error&) {
    return std::nullopt;
  }
}

}  // namespace pathval::detail
