// The OpenSSL vocabulary every layer shares: owners that free each object
// with its own free function, the text of OpenSSL's last error, and the
// object identifiers the signing and validation code names.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

// Types whose headers are large and which types.h leaves out.
typedef struct ocsp_cert_id_st OCSP_CERTID;
typedef struct ocsp_request_st OCSP_REQUEST;
typedef struct ocsp_basic_response_st OCSP_BASICRESP;
typedef struct pkcs7_st PKCS7;
typedef struct CMS_ContentInfo_st CMS_ContentInfo;
typedef struct TS_tst_info_st TS_TST_INFO;
typedef struct ESS_signing_cert_v2_st ESS_SIGNING_CERT_V2;
typedef struct ISSUING_DIST_POINT_st ISSUING_DIST_POINT;
struct stack_st_X509;
struct stack_st_POLICYINFO;
struct stack_st_ACCESS_DESCRIPTION;
struct stack_st_DIST_POINT;

namespace crypto {

// How an Owned<T> frees its object; one specialisation for each type.
template <typename T>
struct Free;

// NOLINTBEGIN(bugprone-macro-parentheses): T names a type, which takes none.
#define QUERVEL_CRYPTO_FREE(T)                   \
  template <>                                    \
  struct Free<T> {                               \
    void operator()(T* p) const noexcept;        \
  }
// NOLINTEND(bugprone-macro-parentheses)
QUERVEL_CRYPTO_FREE(ASN1_OBJECT);
QUERVEL_CRYPTO_FREE(ASN1_STRING);  // also ASN1_INTEGER, ASN1_BIT_STRING and the other string types
QUERVEL_CRYPTO_FREE(BIGNUM);
QUERVEL_CRYPTO_FREE(BIO);          // the whole chain
QUERVEL_CRYPTO_FREE(CMS_ContentInfo);
QUERVEL_CRYPTO_FREE(ESS_SIGNING_CERT_V2);
QUERVEL_CRYPTO_FREE(EVP_ENCODE_CTX);
QUERVEL_CRYPTO_FREE(EVP_MD_CTX);
QUERVEL_CRYPTO_FREE(EVP_PKEY);
QUERVEL_CRYPTO_FREE(ISSUING_DIST_POINT);
QUERVEL_CRYPTO_FREE(OCSP_BASICRESP);
QUERVEL_CRYPTO_FREE(OCSP_CERTID);
QUERVEL_CRYPTO_FREE(OCSP_REQUEST);
QUERVEL_CRYPTO_FREE(OCSP_RESPONSE);
QUERVEL_CRYPTO_FREE(PKCS7);
QUERVEL_CRYPTO_FREE(RSA_PSS_PARAMS);
QUERVEL_CRYPTO_FREE(TS_TST_INFO);
QUERVEL_CRYPTO_FREE(X509);
QUERVEL_CRYPTO_FREE(X509_ALGOR);
QUERVEL_CRYPTO_FREE(X509_CRL);
QUERVEL_CRYPTO_FREE(X509_NAME);
QUERVEL_CRYPTO_FREE(X509_STORE);
QUERVEL_CRYPTO_FREE(X509_STORE_CTX);
QUERVEL_CRYPTO_FREE(stack_st_POLICYINFO);          // CERTIFICATEPOLICIES, its entries with it
QUERVEL_CRYPTO_FREE(stack_st_ACCESS_DESCRIPTION);  // AUTHORITY_INFO_ACCESS, its entries with it
QUERVEL_CRYPTO_FREE(stack_st_DIST_POINT);          // CRL_DIST_POINTS, its entries with it
// A stack of certificates that other owners hold: only the stack is freed.
QUERVEL_CRYPTO_FREE(stack_st_X509);
// Memory OpenSSL allocated for its output (i2d_*, BN_bn2hex, ASN1_STRING_to_UTF8,
// PEM_read_bio): OPENSSL_free.
QUERVEL_CRYPTO_FREE(char);
QUERVEL_CRYPTO_FREE(unsigned char);
#undef QUERVEL_CRYPTO_FREE

template <typename T>
using Owned = std::unique_ptr<T, Free<T>>;

// The text of the oldest error in this thread's OpenSSL error queue
// ("unknown error" when it is empty); the queue is emptied.
std::string openssl_error();

// Object identifiers as dotted texts (identifiers compare by their dotted text).
namespace oid {
// CMS content types (RFC 5652) and the TSTInfo of RFC 3161.
inline constexpr std::string_view DATA = "1.2.840.113549.1.7.1";
inline constexpr std::string_view SIGNED_DATA = "1.2.840.113549.1.7.2";
inline constexpr std::string_view TST_INFO = "1.2.840.113549.1.9.16.1.4";
// Signed and unsigned attributes (PKCS #9, RFC 3161, RFC 5035).
inline constexpr std::string_view CONTENT_TYPE = "1.2.840.113549.1.9.3";
inline constexpr std::string_view MESSAGE_DIGEST = "1.2.840.113549.1.9.4";
inline constexpr std::string_view SIGNING_TIME = "1.2.840.113549.1.9.5";
inline constexpr std::string_view TIMESTAMP_TOKEN = "1.2.840.113549.1.9.16.2.14";
inline constexpr std::string_view CONTENT_TIMESTAMP = "1.2.840.113549.1.9.16.2.20";
inline constexpr std::string_view SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47";
// Digest algorithms.
inline constexpr std::string_view SHA1 = "1.3.14.3.2.26";
inline constexpr std::string_view SHA256 = "2.16.840.1.101.3.4.2.1";
inline constexpr std::string_view SHA384 = "2.16.840.1.101.3.4.2.2";
inline constexpr std::string_view SHA512 = "2.16.840.1.101.3.4.2.3";
inline constexpr std::string_view RIPEMD160 = "1.3.36.3.2.1";
// Signature algorithms.
inline constexpr std::string_view SHA1_WITH_RSA = "1.2.840.113549.1.1.5";
inline constexpr std::string_view SHA256_WITH_RSA = "1.2.840.113549.1.1.11";
inline constexpr std::string_view ECDSA_WITH_SHA256 = "1.2.840.10045.4.3.2";
inline constexpr std::string_view DSA_WITH_SHA256 = "2.16.840.1.101.3.4.3.2";
inline constexpr std::string_view ED25519 = "1.3.101.112";
inline constexpr std::string_view ED448 = "1.3.101.113";
// Name attribute types (X.520, RFC 4519).
inline constexpr std::string_view COMMON_NAME = "2.5.4.3";
inline constexpr std::string_view SURNAME = "2.5.4.4";
inline constexpr std::string_view SERIAL_NUMBER = "2.5.4.5";
inline constexpr std::string_view COUNTRY = "2.5.4.6";
inline constexpr std::string_view LOCALITY = "2.5.4.7";
inline constexpr std::string_view STATE = "2.5.4.8";
inline constexpr std::string_view STREET = "2.5.4.9";
inline constexpr std::string_view ORGANIZATION = "2.5.4.10";
inline constexpr std::string_view ORGANIZATIONAL_UNIT = "2.5.4.11";
inline constexpr std::string_view GIVEN_NAME = "2.5.4.42";
inline constexpr std::string_view DOMAIN_COMPONENT = "0.9.2342.19200300.100.1.25";
inline constexpr std::string_view USER_ID = "0.9.2342.19200300.100.1.1";
}  // namespace oid

}  // namespace crypto
