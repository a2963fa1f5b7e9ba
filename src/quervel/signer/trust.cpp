/*
 * Loads the trust anchors for path validation and reads from a signer's certificate its names and
 * whether it counts as qualified. The anchors come from the system bundle and an optional
 * resource, and are decoded only when a path needs them. For the facts, OpenSSL supplies the names
 * and the key usage, while the qualified statements are scanned separately from the DER. A fault
 * in those statements only cuts the scan short, whereas a malformed extension found by OpenSSL
 * makes the extraction throw.
 */
#include "quervel/signer/trust.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <optional>
#include <stdexcept>

#include "crypto/crypto.h"
#include "der/der.h"
#include "log/log.h"
#include "pdfsig/pdfsig.h"
#include "quervel/signer/layer.h"
#include "quervel/token.h"
#include "quervel/utf8.h"
#include "quervel/utils/resource_loader.h"

#ifndef QUERVEL_SYSTEM_CA_BUNDLE
#define QUERVEL_SYSTEM_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
#endif

namespace quervel::signer {
namespace {

// Guards the override below. Readers get a copy of the path made under the lock, so a bundle is
// loaded without holding it.
std::mutex g_bundle_mutex;
std::optional<std::filesystem::path> g_bundle_override;

// The qcStatements facts, read as far as the encoding allows.
struct QcFacts {
  bool compliance = false;
  bool sscd = false;
  std::string type;
};

der::View view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void scan_qc_statements(std::string_view cert_der, QcFacts& facts) {
  try {
    for_each_qc_statement(view(cert_der), [&](const std::string& id, const der::Tlv* info) {
      if (id == QC_COMPLIANCE_OID) {
        facts.compliance = true;
      } else if (id == QC_SSCD_OID) {
        facts.sscd = true;
      } else if (id == QC_TYPE_OID && info && !info->value.empty()) {
        // Thrown out of the callback to stop the whole scan: a compliance statement read earlier
        // still counts, but statements after this one are not looked at.
        if (info->tag != der::SEQUENCE) throw der::Error("QcType is not a SEQUENCE OF OBJECT IDENTIFIER");
        der::Reader types = der::children(*info);
        while (!types.empty()) {
          std::string type = der::oid_to_string(types.next(der::OID).value);
          // When both types are listed, the later one in the sequence wins; an identifier that is
          // neither leaves the type as it was.
          if (type == QC_TYPE_ESIGN_OID) facts.type = "eSignature";
          if (type == QC_TYPE_ESEAL_OID) facts.type = "eSeal";
        }
      }
    });
  } catch (const der::Error&) {
    // The scan ends here; what was read before stays.
  }
}

}  // namespace

// The certificates of a bundle, with the facility's certificate-file loader.
static std::vector<pathval::Cert> load_bundle(const std::filesystem::path& path) {
  std::vector<pathval::Cert> certs;
  // A bundle holds a hundred or more roots and a path needs one or two:
  // each is decoded when a path looks for it.
  for (const der::Bytes& der : pdfsig::load_certificates(path, pdfsig::CertificateCheck::STRUCTURE)) {
    certs.push_back(pathval::Cert::deferred(std::string(der.begin(), der.end())));
  }
  return certs;
}

std::filesystem::path system_ca_bundle_path() {
  std::lock_guard lock(g_bundle_mutex);
  return g_bundle_override ? *g_bundle_override : std::filesystem::path(QUERVEL_SYSTEM_CA_BUNDLE);
}

void set_system_ca_bundle_for_testing(std::filesystem::path path) {
  std::lock_guard lock(g_bundle_mutex);
  g_bundle_override = std::move(path);
}

std::vector<pathval::Cert> load_trust_roots() {
  constexpr std::string_view logger = "quervel.signer";
  std::filesystem::path bundle = system_ca_bundle_path();
  std::vector<pathval::Cert> roots = load_bundle(bundle);
  qlog::debug(logger, "Trust anchors: " + std::to_string(roots.size()) + " from " + bundle.string());
  std::filesystem::path extra = get_resource_path("ca-bundle.pem");
  std::error_code ec;
  // The error_code form answers false instead of throwing, so a missing resource leaves the
  // system's roots on their own.
  if (std::filesystem::is_regular_file(extra, ec)) {
    std::vector<pathval::Cert> more = load_bundle(extra);
    qlog::debug(logger, "Trust anchors: " + std::to_string(more.size()) + " more from " + extra.string());
    // Appended without comparing, so a root present in both bundles is in the list twice.
    roots.insert(roots.end(), more.begin(), more.end());
  }
  return roots;
}

// The first value of an attribute in a name, as UTF-8, or an empty string when the name does not
// have it. Throws for an identifier that is not a dotted OID and for a text value that cannot be
// converted.
std::string attr(const X509_NAME* name, std::string_view oid) {
  crypto::Owned<ASN1_OBJECT> obj(OBJ_txt2obj(std::string(oid).c_str(), 1));
  if (!obj) throw std::runtime_error("bad attribute type " + std::string(oid));
  // Starting at -1 searches from the first entry, so of two common names in a subject the first is
  // taken.
  int index = X509_NAME_get_index_by_OBJ(name, obj.get(), -1);
  if (index < 0) return "";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  std::string_view raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING: {
      unsigned char* utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, value);
      if (n < 0) {
        // OpenSSL keeps errors in a queue for each thread; one left there could be taken by a
        // later, unrelated call for its own.
        ERR_clear_error();
        throw std::runtime_error("undecodable name attribute " + std::string(oid));
      }
      // OpenSSL allocated this buffer, and the owner frees it even if building the string throws.
      // The length comes from n, so a zero byte inside the value does not cut it short.
      crypto::Owned<unsigned char> owned(utf8);
      return std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    }
    default:
      // Raw bytes (a bit string, for instance).
      return utf8_replace_invalid(raw);
  }
}

std::tuple<SignerInfo, IssuerInfo, QualifiedInfo> extract_signer_info(std::string_view cert_der) {
  pathval::Cert cert = pathval::Cert::from_der(cert_der);
  X509* x = cert.get();
  // Makes OpenSSL read every extension; a malformed or repeated one marks the
  // certificate invalid.
  if (X509_get_extension_flags(x) & EXFLAG_INVALID) {
    ERR_clear_error();
    throw std::runtime_error("Certificate has a malformed or repeated extension");
  }
  const X509_NAME* subject = X509_get_subject_name(x);
  const X509_NAME* issuer = X509_get_issuer_name(x);
  SignerInfo signer;
  signer.common_name = attr(subject, crypto::oid::COMMON_NAME);
  signer.organization = attr(subject, crypto::oid::ORGANIZATION);
  signer.country = attr(subject, crypto::oid::COUNTRY);
  signer.serial_number = attr(subject, crypto::oid::SERIAL_NUMBER);
  signer.given_name = attr(subject, crypto::oid::GIVEN_NAME);
  signer.surname = attr(subject, crypto::oid::SURNAME);
  IssuerInfo issuer_info;
  issuer_info.common_name = attr(issuer, crypto::oid::COMMON_NAME);
  issuer_info.organization = attr(issuer, crypto::oid::ORGANIZATION);
  issuer_info.country = attr(issuer, crypto::oid::COUNTRY);

  QcFacts facts;
  scan_qc_statements(cert_der, facts);

  bool is_qualified = false;
  int critical = 0;
  crypto::Owned<ASN1_BIT_STRING> usage(
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &critical, nullptr)));
  if (usage) {
    // Bit 1 of the key usage is contentCommitment, also called nonRepudiation. Both it and the
    // compliance statement are needed: a certificate with compliance but only digitalSignature
    // (bit 0) is not qualified. The SSCD statement is reported but plays no part here.
    bool content_commitment = ASN1_BIT_STRING_get_bit(usage.get(), 1) != 0;
    is_qualified = content_commitment && facts.compliance;
  } else if (critical != -1) {
    // Without a result, critical tells why: -1 means the extension is absent, which is allowed and
    // leaves the certificate unqualified; -2 means it occurs more than once; another value means
    // it is there but did not decode.
    ERR_clear_error();
    throw std::runtime_error(critical == -2 ? "Certificate has more than one key usage extension"
                                            : "Certificate has a malformed key usage extension");
  }

  QualifiedInfo qualified;
  qualified.is_qualified = is_qualified;
  qualified.qc_compliance = facts.compliance;
  qualified.qc_sscd = facts.sscd;
  // A stated type is reported even when the certificate is not qualified. Without one, a qualified
  // certificate is taken to be for signatures, and an unqualified one gets an empty type.
  qualified.qc_type = !facts.type.empty() ? facts.type : (is_qualified ? "eSignature" : "");
  return {signer, issuer_info, qualified};
}

}  // namespace quervel::signer
