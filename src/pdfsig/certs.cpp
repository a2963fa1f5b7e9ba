/*
 * Loads certificates from PEM or DER files and answers what signing needs to know of them: the
 * key, its algorithm identifier, and whether a signature verifies. Certificates travel as DER
 * bytes and are decoded anew in each function that needs them, so no OpenSSL object is handed out.
 * The KeyInfo made by certificate_key feeds iso32002_curve and signature_algorithm_for. OpenSSL's
 * error queue is state shared by the whole thread, hence the clearing around calls that may fail.
 */
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "crypto/crypto.h"
#include "pdfsig/pdfsig.h"
#include "text/ascii.h"

namespace pdfsig {
namespace fs = std::filesystem;

namespace {

using crypto::openssl_error;

crypto::Owned<X509> parse_certificate(View der, const std::string& where) {
  // Only what this decoding adds: a library that shares OpenSSL with us (a
  // PKCS#11 module) may have left errors of its own in the queue.
  ERR_clear_error();
  const unsigned char* p = der.data();
  crypto::Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it decoded. With a 900-byte certificate in a 902-byte view it stops
  // at 900, and the two bytes left over are refused.
  if (!x || p != der.data() + der.size()) {
    throw CertificateDecodeError("Cannot decode the certificate in " + where + ": " +
                                 (x ? std::string("trailing data") : openssl_error()));
  }
  return x;
}

// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE, signatureAlgorithm
// SEQUENCE, signatureValue BIT STRING }, filling `der` exactly.
bool well_formed(View der) {
  // Looks at the outer frame alone: a certificate with nonsense inside its three parts still
  // passes.
  try {
    der::Reader cert = der::children(der::parse_single(der));
    cert.next(der::SEQUENCE);
    cert.next(der::SEQUENCE);
    cert.next(der::BIT_STRING);
    cert.expect_end();
    return true;
  } catch (const der::Error&) {
    return false;
  }
}

// The whole of a small file, read through the descriptor that was checked
// to be a regular file.
std::string read_whole(const fs::path& path, std::uint64_t limit) {
  InputFile file(path);
  // Tested before the allocation, so a huge file costs no memory.
  if (file.size() > limit) {
    throw CertificateDecodeError("Cannot read " + path.string() + ": it is larger than " + std::to_string(limit >> 20) +
                           " MiB, too large for a certificate file.");
  }
  std::string data(static_cast<std::size_t>(file.size()), '\0');
  std::size_t n = file.read_at(0, {reinterpret_cast<std::uint8_t*>(data.data()), data.size()});
  // A file that shrank after its size was taken gives fewer bytes; the unread zeros are cut off.
  data.resize(n);
  return data;
}

}  // namespace

// Returns the certificates in file order. A PEM file holding other blocks only, such as a lone
// private key, gives an empty list and no error, so callers must handle that.
std::vector<Bytes> load_certificates(const fs::path& path, CertificateCheck check) {
  const std::string name = path.string();
  // Only the two forms a certificate file takes; anything else is said in
  // those words, not in the decoder's.
  auto checked = [&](View der, const std::string& which) {
    bool ok = well_formed(der);
    // DECODE also asks OpenSSL to accept the certificate; otherwise the frame is enough.
    if (ok && check == CertificateCheck::DECODE) {
      ERR_clear_error();
      const unsigned char* p = der.data();
      crypto::Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      ok = x && p == der.data() + der.size();
      ERR_clear_error();
    }
    if (!ok) throw CertificateDecodeError("Cannot read " + name + ": " + which);
  };
  std::string data = read_whole(path, kMaxCertificateFile);

  std::vector<Bytes> out;
  // Without a PEM marker the whole file must be one DER certificate, with nothing after it.
  if (data.find("-----BEGIN") == std::string::npos) {
    Bytes der(data.begin(), data.end());
    checked(der, "it holds no certificate in PEM or DER form.");
    out.push_back(std::move(der));
    return out;
  }
  // The BIO reads `data` in place, so `data` must outlive it.
  crypto::Owned<BIO> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  ERR_clear_error();
  // Skipped blocks count too, so the number in a message is the block's place in the file: a key
  // followed by a bad certificate reports block 2.
  for (int block = 1;; ++block) {
    char* type_name = nullptr;
    char* header = nullptr;
    unsigned char* body = nullptr;
    long len = 0;
    if (!PEM_read_bio(bio.get(), &type_name, &header, &body, &len)) {
      // Running out of blocks also shows up as a failed read. "No start line" is the normal end;
      // any other reason means a damaged block. The code has to be fetched before the queue is
      // cleared.
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      throw CertificateDecodeError("Cannot read " + name + ": its PEM block " + std::to_string(block) +
                                   " is damaged (not Base64, or without its END line).");
    }
    // Owned before anything can throw or `continue`, so the three buffers are freed on each path.
    crypto::Owned<char> owned_name(type_name), owned_header(header);
    crypto::Owned<unsigned char> owned_body(body);
    std::string type = type_name;
    Bytes der(body, body + len);
    if (!type.empty() && !text::iequals_ascii(type, "CERTIFICATE")) continue;
    checked(der, "its PEM block " + std::to_string(block) + " is not a certificate.");
    out.push_back(std::move(der));
  }
  return out;
}

// If OpenSSL cannot read the key, only the name is filled in and the rest keeps KeyInfo's
// defaults; signature_algorithm_for can then name the algorithm it refuses.
KeyInfo certificate_key(View cert_der) {
  auto x = parse_certificate(cert_der, "the signer's certificate");
  KeyInfo k;
  const ASN1_OBJECT* alg = nullptr;
  X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&alg), nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x.get()));
  char name[128] = "";
  // Gives a readable name for a known algorithm, the dotted number for an unknown one.
  if (alg) OBJ_obj2txt(name, sizeof name, alg, 0);
  k.name = name;
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  if (!key) return k;
  k.size_bits = EVP_PKEY_get_bits(key);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: k.kind = KeyKind::RSA; break;
    case EVP_PKEY_DSA: k.kind = KeyKind::DSA; break;
    case EVP_PKEY_ED25519: k.kind = KeyKind::ED25519; break;
    case EVP_PKEY_ED448: k.kind = KeyKind::ED448; break;
    case EVP_PKEY_EC: {
      k.kind = KeyKind::EC;
      char group[80] = "";
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr)) {
        // The group may come under its OpenSSL name or its NIST name. "prime256v1" is found here,
        // "P-256" only by the second lookup; both end as the same NID.
        k.ec_curve_nid = OBJ_txt2nid(group);
        if (k.ec_curve_nid == NID_undef) k.ec_curve_nid = EC_curve_nist2nid(group);
      }
      break;
    }
    default: break;
  }
  ERR_clear_error();
  return k;
}

bool iso32002_curve(const KeyInfo& key) {
  if (key.kind != KeyKind::EC) return false;
  switch (key.ec_curve_nid) {
    case NID_X9_62_prime256v1:
    case NID_secp384r1:
    case NID_secp521r1:
    case NID_brainpoolP256r1:
    case NID_brainpoolP384r1:
    case NID_brainpoolP512r1:
      return true;
    default:
      return false;
  }
}

// RSA takes a NULL parameter, while the other algorithms must have none at all. SHA-256 is used
// throughout except for the Ed keys, whose scheme fixes its own hash.
Bytes signature_algorithm_for(const KeyInfo& key) {
  switch (key.kind) {
    case KeyKind::RSA: return der::sequence({der::oid(crypto::oid::SHA256_WITH_RSA), der::null()});
    case KeyKind::EC: return der::sequence({der::oid(crypto::oid::ECDSA_WITH_SHA256)});
    case KeyKind::DSA: return der::sequence({der::oid(crypto::oid::DSA_WITH_SHA256)});
    case KeyKind::ED25519: return der::sequence({der::oid(crypto::oid::ED25519)});
    case KeyKind::ED448: return der::sequence({der::oid(crypto::oid::ED448)});
    case KeyKind::OTHER: break;
  }
  throw SigningError(text::Sentence(text::N_("Signature mechanism {name} is unsupported."), {{"name", key.name}}));
}

// The structure that PKCS#1 v1.5 pads and signs. A 32-byte digest gives 51 bytes; the digest's
// length is not checked here.
Bytes digest_info_sha256(View digest) {
  return der::sequence({der::sequence({der::oid(crypto::oid::SHA256), der::null()}), der::octet_string(digest)});
}

// `data` is the message itself, not its digest. A wrong signature or unreadable key gives false,
// but a certificate that does not decode throws. EC and DSA signatures must be in DER, as
// dsa_signature_to_der makes them.
bool signature_verifies(View cert_der, View data, View signature) {
  auto x = parse_certificate(cert_der, "the signer's certificate");
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  if (!key) {
    ERR_clear_error();
    return false;
  }
  const int id = EVP_PKEY_get_base_id(key);
  // PKCS#1 v1.5 wants exactly the modulus's length (OpenSSL would take a
  // shorter value with its leading zeros left out).
  if (id == EVP_PKEY_RSA && signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key))) return false;
  // Ed25519 and Ed448 hash internally, and OpenSSL refuses a digest for them.
  const EVP_MD* md = id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
  crypto::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Takes r and s as two halves of equal length: of 64 bytes, 0 to 31 are r and 32 to 63 are s. An
// empty or odd length cannot be split so.
Bytes dsa_signature_to_der(View raw) {
  if (raw.empty() || raw.size() % 2) {
    throw SigningError(text::Sentence(text::N_("Malformed signature value from the token")));
  }
  std::size_t half = raw.size() / 2;
  return der::sequence({der::integer_unsigned(raw.first(half)), der::integer_unsigned(raw.subspan(half))});
}

}  // namespace pdfsig
