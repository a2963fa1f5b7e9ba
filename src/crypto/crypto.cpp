/*
 * Ties each OpenSSL type declared in crypto.h to the library function that frees it, and turns
 * OpenSSL's error queue into text. The operators are defined here, beside the large OpenSSL
 * headers, so code that holds an Owned<T> needs only the forward declarations. unique_ptr calls
 * the matching operator when it drops a pointer that is not null. openssl_error works on the
 * calling thread's queue, so it has to run on the thread whose call failed, before other OpenSSL
 * calls there change the queue.
 */
#include "crypto/crypto.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace crypto {

void Free<ASN1_OBJECT>::operator()(ASN1_OBJECT* p) const noexcept { ASN1_OBJECT_free(p); }
void Free<ASN1_STRING>::operator()(ASN1_STRING* p) const noexcept { ASN1_STRING_free(p); }
void Free<BIGNUM>::operator()(BIGNUM* p) const noexcept { BN_free(p); }
// BIO_free would release just the first link and leak the rest of a chain, such as a base64 filter
// over a memory BIO.
void Free<BIO>::operator()(BIO* p) const noexcept { BIO_free_all(p); }
void Free<CMS_ContentInfo>::operator()(CMS_ContentInfo* p) const noexcept { CMS_ContentInfo_free(p); }
void Free<ESS_SIGNING_CERT_V2>::operator()(ESS_SIGNING_CERT_V2* p) const noexcept { ESS_SIGNING_CERT_V2_free(p); }
void Free<EVP_ENCODE_CTX>::operator()(EVP_ENCODE_CTX* p) const noexcept { EVP_ENCODE_CTX_free(p); }
void Free<EVP_MD_CTX>::operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
void Free<EVP_PKEY>::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
void Free<ISSUING_DIST_POINT>::operator()(ISSUING_DIST_POINT* p) const noexcept { ISSUING_DIST_POINT_free(p); }
void Free<OCSP_BASICRESP>::operator()(OCSP_BASICRESP* p) const noexcept { OCSP_BASICRESP_free(p); }
void Free<OCSP_CERTID>::operator()(OCSP_CERTID* p) const noexcept { OCSP_CERTID_free(p); }
void Free<OCSP_REQUEST>::operator()(OCSP_REQUEST* p) const noexcept { OCSP_REQUEST_free(p); }
void Free<OCSP_RESPONSE>::operator()(OCSP_RESPONSE* p) const noexcept { OCSP_RESPONSE_free(p); }
void Free<PKCS7>::operator()(PKCS7* p) const noexcept { PKCS7_free(p); }
void Free<RSA_PSS_PARAMS>::operator()(RSA_PSS_PARAMS* p) const noexcept { RSA_PSS_PARAMS_free(p); }
void Free<TS_TST_INFO>::operator()(TS_TST_INFO* p) const noexcept { TS_TST_INFO_free(p); }
void Free<X509>::operator()(X509* p) const noexcept { X509_free(p); }
void Free<X509_ALGOR>::operator()(X509_ALGOR* p) const noexcept { X509_ALGOR_free(p); }
void Free<X509_CRL>::operator()(X509_CRL* p) const noexcept { X509_CRL_free(p); }
void Free<X509_NAME>::operator()(X509_NAME* p) const noexcept { X509_NAME_free(p); }
void Free<X509_STORE>::operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }
void Free<X509_STORE_CTX>::operator()(X509_STORE_CTX* p) const noexcept { X509_STORE_CTX_free(p); }
void Free<stack_st_POLICYINFO>::operator()(stack_st_POLICYINFO* p) const noexcept { CERTIFICATEPOLICIES_free(p); }
void Free<stack_st_ACCESS_DESCRIPTION>::operator()(stack_st_ACCESS_DESCRIPTION* p) const noexcept {
  AUTHORITY_INFO_ACCESS_free(p);
}
void Free<stack_st_DIST_POINT>::operator()(stack_st_DIST_POINT* p) const noexcept { CRL_DIST_POINTS_free(p); }
// Freeing the certificates here as well would drop references that their own owners release later.
void Free<stack_st_X509>::operator()(stack_st_X509* p) const noexcept { sk_X509_free(p); }
void Free<char>::operator()(char* p) const noexcept { OPENSSL_free(p); }
void Free<unsigned char>::operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  // Taking the oldest entry leaves later ones queued; they go too, so that the next failure is not
  // reported with this one's leftovers.
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  // Cuts a long text to fit the buffer and still ends it with a null byte.
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace crypto
