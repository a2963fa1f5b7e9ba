/*
 * Builds the CMS SignedData around content that is never in memory: build_cms returns the bytes
 * before it, its length and the bytes after it. The signer signs the attributes from
 * signed_attributes, which carry the content's digest, and the same bytes then go into the
 * SignerInfo. The nested DER is made from the inside out, because each header needs the length of
 * all it encloses, the absent content included.
 */
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/crypto.h"
#include "pdfsig/pdfsig.h"

namespace pdfsig {
namespace {

Bytes sha256_algorithm() { return der::sequence({der::oid(crypto::oid::SHA256), der::null()}); }

Bytes attribute(std::string_view oid, View value) {
  return der::sequence({der::oid(oid), der::set_of({Bytes(value.begin(), value.end())})});
}

// SigningCertificateV2 with one ESSCertIDv2: SHA-256 (the default, so no
// hashAlgorithm), the certificate's hash and its issuer and serial number.
Bytes signing_certificate_v2(View cert_der) {
  const unsigned char* p = cert_der.data();
  crypto::Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!cert) throw CertificateDecodeError("Cannot decode the signer's certificate");
  crypto::Owned<ESS_SIGNING_CERT_V2> sc(OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), cert.get(), nullptr, 1));
  if (!sc) throw SigningError(text::Sentence(text::N_("Cannot build the signing-certificate-v2 attribute")));
  unsigned char* out = nullptr;
  int n = i2d_ESS_SIGNING_CERT_V2(sc.get(), &out);
  // i2d allocated this buffer; it is owned before the check below can throw.
  crypto::Owned<unsigned char> owned(out);
  sc.reset();
  if (n <= 0) throw SigningError(text::Sentence(text::N_("Cannot encode the signing-certificate-v2 attribute")));
  return Bytes(out, out + n);
}

// Issuer Name and serialNumber of a certificate, as encoded in it.
std::pair<Bytes, Bytes> issuer_and_serial(View cert_der) {
  der::Reader cert = der::children(der::parse_single(cert_der));
  der::Reader tbs = der::children(cert.next(der::SEQUENCE));
  // The version field is absent from v1 certificates. Left unskipped when present, it would be
  // taken for the serial number.
  if (tbs.next_is(der::context(0, true))) tbs.next();
  der::Tlv serial = tbs.next(der::INTEGER);
  tbs.next(der::SEQUENCE);  // signature algorithm
  der::Tlv issuer = tbs.next(der::SEQUENCE);
  // Copied with their headers, unchanged, because verifiers match them against the certificate.
  return {Bytes(issuer.encoded.begin(), issuer.encoded.end()), Bytes(serial.encoded.begin(), serial.encoded.end())};
}

// DER whose middle is `ext` bytes supplied by the caller: head, ext, tail.
struct Piece {
  Bytes head;
  // Counted in every length but held nowhere.
  std::uint64_t ext = 0;
  Bytes tail;
  std::uint64_t size() const { return head.size() + ext + tail.size(); }
};

// Only the head grows. For 1000 external bytes an OCTET STRING header is 04 82 03 E8; wrapping
// those 1004 bytes in [0] puts A0 82 03 EC in front.
Piece wrap(const der::Tag& tag, Piece p) {
  Bytes h = der::encode_header(tag, p.size());
  h.insert(h.end(), p.head.begin(), p.head.end());
  p.head = std::move(h);
  return p;
}

}  // namespace

// Filler for a dry run, which thus never calls the signer's sign. It verifies against nothing.
Bytes trial_signature() { return Bytes(512, '0'); }

// Complete DER only when content_length is 0; otherwise the content is missing between the two.
Bytes Envelope::detached_der() const { return der::concat({head, tail}); }

// `digest` is that of the content. The result keeps its SET tag, the form in which CMS wants the
// attributes signed.
Bytes signed_attributes(View digest, View cert_der, std::optional<std::time_t> signing_time) {
  std::vector<Bytes> attrs;
  attrs.push_back(attribute(crypto::oid::CONTENT_TYPE, der::oid(crypto::oid::DATA)));
  attrs.push_back(attribute(crypto::oid::MESSAGE_DIGEST, der::octet_string(digest)));
  attrs.push_back(attribute(crypto::oid::SIGNING_CERTIFICATE_V2, signing_certificate_v2(cert_der)));
  if (signing_time) attrs.push_back(attribute(crypto::oid::SIGNING_TIME, der::time(*signing_time)));
  return der::set_of(std::move(attrs));
}

Envelope build_cms(Signer& signer, const CmsRequest& request) {
  Bytes cert = signer.certificate();
  std::vector<Bytes> certs = signer.extra_certificates();
  certs.insert(certs.begin(), cert);

  Bytes attrs = signed_attributes(request.digest, cert, request.signing_time);
  Bytes algorithm = signer.signature_algorithm();
  Bytes signature = request.dry_run ? trial_signature() : signer.sign(attrs);

  auto [issuer, serial] = issuer_and_serial(cert);
  // Version 1 goes with naming the signer by issuer and serial number. The attributes are stored
  // under [0] in place of the SET tag they were signed with; verifiers put SET back before
  // checking.
  Bytes signer_info = der::sequence({
      der::integer(1),
      der::sequence({issuer, serial}),
      sha256_algorithm(),
      der::implicit_tag(der::context(0, true), attrs),
      algorithm,
      der::octet_string(signature),
  });

  Piece encap;
  encap.head = der::oid(crypto::oid::DATA);
  // Without a length the signature is detached: just the content type is written and ext stays 0.
  if (request.embedded_length) {
    Piece content;
    content.ext = *request.embedded_length;
    Piece e = wrap(der::context(0, true), wrap(der::OCTET_STRING, content));
    // The tail of `e` is empty, as the content comes last in it, so head and ext carry everything.
    encap.head.insert(encap.head.end(), e.head.begin(), e.head.end());
    encap.ext = e.ext;
  }
  encap = wrap(der::SEQUENCE, std::move(encap));

  Piece signed_data;
  signed_data.head = der::concat({der::integer(1), der::set_of({sha256_algorithm()}), encap.head});
  signed_data.ext = encap.ext;
  // What follows the content belongs here: in the head it would land before it.
  signed_data.tail = der::concat({der::set_of(certs, der::context(0, true)), der::set_of({signer_info})});
  Piece info = wrap(der::context(0, true), wrap(der::SEQUENCE, std::move(signed_data)));
  Bytes oid = der::oid(crypto::oid::SIGNED_DATA);
  // The type goes in before the last wrap, so that the outer length counts it.
  info.head.insert(info.head.begin(), oid.begin(), oid.end());
  info = wrap(der::SEQUENCE, std::move(info));

  Envelope out;
  out.head = std::move(info.head);
  // Whoever writes the file must put exactly this many bytes between head and tail, or the lengths
  // in head are wrong.
  out.content_length = info.ext;
  out.tail = std::move(info.tail);
  return out;
}

}  // namespace pdfsig
