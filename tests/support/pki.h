// A private test PKI made with the openssl command line: roots,
// intermediates and end-entity certificates with the extensions signature
// certificates carry (key usage, qcStatements, policies with CPS and user
// notices, AIA, CRL distribution points), revocation and CRLs. Each CA keeps
// an `openssl ca` database, so `openssl ocsp -index` can answer for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

enum class KeyType { RSA2048, EC_P256 };

struct Policy {
  std::string oid;
  std::optional<std::string> cps_uri;
  std::optional<std::string> user_notice;  // explicit text (UTF-8)
};

struct QcStatement {
  std::string oid;                  // e.g. "0.4.0.1862.1.1" (QcCompliance)
  std::vector<std::string> info_oids;  // when set, statementInfo = SEQUENCE OF these OIDs (QcType)
};

struct CertOptions {
  // openssl -subj form, e.g. "/C=IT/O=Org/CN=Mario Rossi/serialNumber=TINIT-X/GN=Mario/SN=Rossi"
  std::string subject;
  KeyType key_type = KeyType::RSA2048;
  std::string serial_hex;  // default: the CA's next serial
  bool ca = false;
  std::optional<int> path_len;
  // openssl names: "digitalSignature", "nonRepudiation", "keyCertSign", ...
  std::vector<std::string> key_usage;
  bool key_usage_critical = true;
  std::vector<std::string> ext_key_usage;  // e.g. "OCSPSigning", "emailProtection"
  std::vector<QcStatement> qc_statements;
  std::vector<Policy> policies;
  std::string ocsp_url;
  std::string ca_issuers_url;
  std::string crl_url;
  bool ocsp_no_check = false;
  // Validity as "YYYYMMDDHHMMSSZ"; defaults: one hour ago, and `days` later.
  std::string not_before;
  std::string not_after;
  int days = 3650;
  // Extra lines for the certificate's extension section (openssl x509v3 config syntax).
  std::vector<std::string> extra_extension_lines;
};

struct Issued {
  std::string name;
  std::filesystem::path cert_pem;
  std::filesystem::path cert_der;
  std::filesystem::path key_pem;      // PKCS#8 PEM (softhsm2-util --import takes it)
  std::filesystem::path ca_dir;       // only for CAs: the openssl ca database folder
  std::filesystem::path ca_config;    // only for CAs
  std::string der;                    // the certificate's DER bytes
};

class TestPki {
 public:
  explicit TestPki(std::filesystem::path dir);

  // A self-signed root (CA, keyCertSign and cRLSign unless key_usage is set).
  Issued make_root(const std::string& name, CertOptions options);
  // A certificate issued by `issuer` (a root or an intermediate made here).
  Issued issue(const Issued& issuer, const std::string& name, CertOptions options);
  // Marks `cert` revoked in `issuer`'s database (reason e.g. "keyCompromise").
  void revoke(const Issued& issuer, const Issued& cert, const std::string& reason = "keyCompromise");
  // A CRL of `issuer` in DER, valid for `days`.
  std::filesystem::path make_crl(const Issued& issuer, int days = 30);
  // The index file of `issuer`'s database (for `openssl ocsp -index`).
  std::filesystem::path index_of(const Issued& issuer) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  Issued make(const Issued* issuer, const std::string& name, CertOptions options);
  std::filesystem::path dir_;
};

// Runs openssl with the given arguments; throws with its output on failure.
std::string openssl(const std::vector<std::string>& args);

}  // namespace testing_support
