/*
 * Holds crypto::openssl_error and the crypto::oid constants to OpenSSL's own answers instead of to
 * copied literals. The first test fills OpenSSL's error queue with a failed parse, reads the
 * expected text with calls that only peek, and then lets openssl_error take it, so the peeks must
 * come before that call. The second turns the NID of each row into dotted text and compares it
 * with the constant beside it. The error queue outlives a single call, which is why the first test
 * clears it before it starts.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>

namespace {

TEST(OpensslError, TheOldestErrorOfTheQueueWhichIsThenEmpty) {
  ERR_clear_error();
  EXPECT_EQ(crypto::openssl_error(), "unknown error");

  // The header promises three content bytes and only two follow, so the decode must fail.
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01};  // a SEQUENCE cut short
  const unsigned char* p = junk;
  EXPECT_EQ(d2i_X509(nullptr, &p, sizeof junk), nullptr);
  unsigned long first = ERR_peek_error();
  ASSERT_NE(first, 0UL);
  // With a single queued error the oldest and the newest would be the same, and the test could not
  // tell which one openssl_error picks.
  ASSERT_NE(ERR_peek_last_error(), first) << "the decoder queues more than one error";
  char expected[256];
  ERR_error_string_n(first, expected, sizeof expected);

  EXPECT_EQ(crypto::openssl_error(), expected);
  // Taking the oldest error also drops the later ones; left in the queue, they would be reported
  // for some unrelated call.
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_EQ(crypto::openssl_error(), "unknown error");
}

TEST(Oid, NamesMatchOpenSSLsObjects) {
  struct Case {
    std::string_view dotted;
    int nid;
  };
  const Case cases[] = {
      {crypto::oid::DATA, NID_pkcs7_data},
      {crypto::oid::SIGNED_DATA, NID_pkcs7_signed},
      {crypto::oid::TST_INFO, NID_id_smime_ct_TSTInfo},
      {crypto::oid::CONTENT_TYPE, NID_pkcs9_contentType},
      {crypto::oid::MESSAGE_DIGEST, NID_pkcs9_messageDigest},
      {crypto::oid::SIGNING_TIME, NID_pkcs9_signingTime},
      {crypto::oid::TIMESTAMP_TOKEN, NID_id_smime_aa_timeStampToken},
      {crypto::oid::CONTENT_TIMESTAMP, NID_id_smime_aa_ets_contentTimestamp},
      {crypto::oid::SIGNING_CERTIFICATE_V2, NID_id_smime_aa_signingCertificateV2},
      {crypto::oid::SHA1, NID_sha1},
      {crypto::oid::SHA256, NID_sha256},
      {crypto::oid::SHA384, NID_sha384},
      {crypto::oid::SHA512, NID_sha512},
      {crypto::oid::RIPEMD160, NID_ripemd160},
      {crypto::oid::SHA256_WITH_RSA, NID_sha256WithRSAEncryption},
      {crypto::oid::ECDSA_WITH_SHA256, NID_ecdsa_with_SHA256},
      {crypto::oid::DSA_WITH_SHA256, NID_dsa_with_SHA256},
      {crypto::oid::ED25519, NID_ED25519},
      {crypto::oid::ED448, NID_ED448},
      {crypto::oid::COMMON_NAME, NID_commonName},
      {crypto::oid::SURNAME, NID_surname},
      {crypto::oid::SERIAL_NUMBER, NID_serialNumber},
      {crypto::oid::COUNTRY, NID_countryName},
      {crypto::oid::LOCALITY, NID_localityName},
      {crypto::oid::STATE, NID_stateOrProvinceName},
      {crypto::oid::STREET, NID_streetAddress},
      {crypto::oid::ORGANIZATION, NID_organizationName},
      {crypto::oid::ORGANIZATIONAL_UNIT, NID_organizationalUnitName},
      {crypto::oid::GIVEN_NAME, NID_givenName},
      {crypto::oid::DOMAIN_COMPONENT, NID_domainComponent},
      {crypto::oid::USER_ID, NID_userId},
  };
  for (const auto& c : cases) {
    char dotted[80] = "";
    // The final 1 asks for the dotted numbers even where OpenSSL knows a name for the object.
    OBJ_obj2txt(dotted, sizeof dotted, OBJ_nid2obj(c.nid), 1);
    EXPECT_EQ(c.dotted, dotted) << OBJ_nid2sn(c.nid);
  }
}

}  // namespace
