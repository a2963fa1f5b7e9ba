/*
 * Makes keys, certificates and CRLs by writing openssl config files and running the openssl
 * command on them. Roots and issued certificates take the same route: a new key, a config of their
 * own, a request, then `openssl ca` signing it in the issuing CA's database. What one call leaves
 * for the next lies on disk in each CA's folder, where the serial, the index of issued
 * certificates and the CRL number move on with use. So a certificate must be revoked before the
 * CRL that is to list it is made.
 */
#include "support/pki.h"

#include <ctime>
#include <sstream>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

// UTC in the form that -startdate and -enddate take: time 0 gives "19700101000000Z".
std::string utc_stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

// Text for an openssl config value: quoted, with quotes and backslashes escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// Two texts grow side by side: `ext` holds the lines of [ext], `extra` the sections those lines
// point to. They are joined only at the end, because a section header in between would take the
// rest of the [ext] lines into its own section.
std::string extension_section(const CertOptions& o, bool self_signed) {
  std::ostringstream ext, extra;
  ext << "[ext]\n";
  if (o.ca) {
    ext << "basicConstraints = critical,CA:TRUE";
    if (o.path_len) ext << ",pathlen:" << *o.path_len;
    ext << "\n";
  } else {
    ext << "basicConstraints = critical,CA:FALSE\n";
  }
  std::vector<std::string> ku = o.key_usage;
  // The default is for CAs alone; an end-entity certificate with no usages listed gets no keyUsage
  // extension.
  if (ku.empty() && o.ca) ku = {"keyCertSign", "cRLSign"};
  if (!ku.empty()) ext << "keyUsage = " << (o.key_usage_critical ? "critical," : "") << join(ku, ",") << "\n";
  if (!o.ext_key_usage.empty()) ext << "extendedKeyUsage = " << join(o.ext_key_usage, ",") << "\n";
  ext << "subjectKeyIdentifier = hash\n";
  if (!self_signed) ext << "authorityKeyIdentifier = keyid:always\n";

  if (!o.policies.empty()) {
    std::vector<std::string> refs;
    for (std::size_t i = 0; i < o.policies.size(); ++i) {
      const Policy& p = o.policies[i];
      // A policy without qualifiers is named by its OID, the others through a section numbered by
      // position. A plain 1.2.3 followed by one with a CPS gives "ia5org,1.2.3,@pol1".
      if (!p.cps_uri && !p.user_notice) {
        refs.push_back(p.oid);
        continue;
      }
      refs.push_back("@pol" + std::to_string(i));
      extra << "[pol" << i << "]\npolicyIdentifier = " << p.oid << "\n";
      if (p.cps_uri) extra << "CPS.1 = " << quoted(*p.cps_uri) << "\n";
      if (p.user_notice) {
        extra << "userNotice.1 = @notice" << i << "\n";
        // This header ends [polN], so the policy's other lines have to be written before it. The
        // UTF8: prefix chooses the string type of the notice text.
        extra << "[notice" << i << "]\nexplicitText = " << quoted("UTF8:" + *p.user_notice) << "\n";
      }
    }
    ext << "certificatePolicies = ia5org," << join(refs, ",") << "\n";
  }

  if (!o.qc_statements.empty()) {
    ext << "1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcs\n";
    extra << "[qcs]\n";
    // A loop of its own, since the whole list must stand under [qcs] before the first [qcN] header
    // opens another section.
    for (std::size_t i = 0; i < o.qc_statements.size(); ++i) extra << "s" << i << " = SEQUENCE:qc" << i << "\n";
    for (std::size_t i = 0; i < o.qc_statements.size(); ++i) {
      const QcStatement& q = o.qc_statements[i];
      extra << "[qc" << i << "]\nid = OID:" << q.oid << "\n";
      if (!q.info_oids.empty()) {
        extra << "info = SEQUENCE:qcinfo" << i << "\n[qcinfo" << i << "]\n";
        for (std::size_t k = 0; k < q.info_oids.size(); ++k) extra << "o" << k << " = OID:" << q.info_oids[k] << "\n";
      }
    }
  }

  std::vector<std::string> aia;
  if (!o.ocsp_url.empty()) aia.push_back("OCSP;URI:" + o.ocsp_url);
  if (!o.ca_issuers_url.empty()) aia.push_back("caIssuers;URI:" + o.ca_issuers_url);
  if (!aia.empty()) ext << "authorityInfoAccess = " << join(aia, ",") << "\n";
  if (!o.crl_url.empty()) ext << "crlDistributionPoints = URI:" << o.crl_url << "\n";
  // The extension has no content, so only the name matters and the value is a placeholder.
  if (o.ocsp_no_check) ext << "noCheck = ignored\n";
  for (const auto& line : o.extra_extension_lines) ext << line << "\n";
  return ext.str() + extra.str();
}

// One config for both `openssl ca` and `openssl req`. The empty [policy_any] demands no subject
// fields, and -preserveDN at signing keeps those it does not list; [dn] can be empty because the
// subject comes from -subj. With unique_subject off, one subject can have several valid
// certificates.
std::string ca_section(const fs::path& ca_dir) {
  std::ostringstream s;
  s << "[ca]\ndefault_ca = CA_default\n"
    << "[CA_default]\n"
    << "dir = " << ca_dir.string() << "\n"
    << "database = $dir/index.txt\n"
    << "new_certs_dir = $dir/newcerts\n"
    << "serial = $dir/serial\n"
    << "crlnumber = $dir/crlnumber\n"
    << "default_md = sha256\n"
    << "policy = policy_any\n"
    << "unique_subject = no\n"
    << "default_days = 3650\n"
    << "default_crl_days = 30\n"
    << "crl_extensions = crl_ext\n"
    << "[policy_any]\n"
    << "[crl_ext]\nauthorityKeyIdentifier = keyid:always\n"
    << "[req]\ndistinguished_name = dn\n[dn]\n";
  return s.str();
}

}  // namespace

std::string openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(argv);
  // Also reached when openssl could not be started (status 127) or died by a signal (-1).
  if (r.exit_status != 0) throw std::runtime_error("openssl " + join(args, " ") + " failed:\n" + r.err + r.out);
  return r.out;
}

TestPki::TestPki(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

Issued TestPki::make_root(const std::string& name, CertOptions options) {
  // `options` is a copy, so the caller's own stays as it was.
  options.ca = true;
  return make(nullptr, name, std::move(options));
}

Issued TestPki::issue(const Issued& issuer, const std::string& name, CertOptions options) {
  // End-entity certificates have an empty ca_dir. Checking here stops the call before a key is
  // made.
  if (issuer.ca_dir.empty()) throw std::logic_error("issuer " + issuer.name + " is not a CA of this PKI");
  return make(&issuer, name, std::move(options));
}

// `name` is the stem of all the paths, so it must be unique within one TestPki: a second
// certificate of the same name would land on the first one's files, and for a CA on its database.
Issued TestPki::make(const Issued* issuer, const std::string& name, CertOptions o) {
  Issued out;
  out.name = name;
  fs::path base = dir_ / name;
  out.key_pem = base.string() + ".key.pem";
  out.cert_pem = base.string() + ".pem";
  out.cert_der = base.string() + ".der";

  if (o.key_type == KeyType::RSA2048) {
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", out.key_pem.string()});
  } else {
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", out.key_pem.string()});
  }

  std::time_t now = std::time(nullptr);
  std::string not_before = o.not_before.empty() ? utc_stamp(now - 3600) : o.not_before;
  // The end is counted from one hour ago, even when the caller sets not_before: `days` = 1 ends 23
  // hours from now. The cast comes before the multiplication because 24856 days of seconds no
  // longer fit a 32-bit int.
  std::string not_after =
      o.not_after.empty() ? utc_stamp(now - 3600 + static_cast<std::time_t>(o.days) * 86400) : o.not_after;

  if (o.ca) {
    out.ca_dir = base.string() + ".ca";
    fs::create_directories(out.ca_dir / "newcerts");
    // `openssl ca` expects these files to exist. Serials are hexadecimal; a root signed in its own
    // database takes 1000, and the first certificate it issues takes 1001.
    write_file(out.ca_dir / "index.txt", "");
    write_file(out.ca_dir / "serial", "1000\n");
    write_file(out.ca_dir / "crlnumber", "01\n");
  }

  // The issuing CA's database (a root signs itself through its own).
  fs::path db = issuer ? issuer->ca_dir : out.ca_dir;
  if (db.empty()) throw std::logic_error("a non-CA certificate needs an issuer");
  fs::path config = base.string() + ".cnf";
  // This config joins the issuer's database with the new certificate's extensions. The ca.cnf
  // written below for a CA names that CA's own database instead, and serves later revocations and
  // CRLs.
  write_file(config, ca_section(db) + extension_section(o, issuer == nullptr));
  if (o.ca) {
    out.ca_config = out.ca_dir / "ca.cnf";
    write_file(out.ca_config, ca_section(out.ca_dir));
  }
  if (!o.serial_hex.empty()) {
    // openssl wants an even number of hex digits, so "ABC" becomes "0ABC". Writing it to the
    // issuer's serial file also moves the sequence: later certificates without a serial of their
    // own count on from here.
    std::string s = o.serial_hex.size() % 2 ? "0" + o.serial_hex : o.serial_hex;
    write_file(db / "serial", s + "\n");
  }

  fs::path csr = base.string() + ".csr";
  // The request carries just the subject and the public key; the extensions are added at signing,
  // from [ext].
  openssl({"req", "-new", "-config", config.string(), "-utf8", "-key", out.key_pem.string(), "-subj", o.subject,
           "-out", csr.string()});
  std::vector<std::string> ca_args{"ca", "-batch", "-config", config.string(), "-utf8", "-preserveDN", "-notext",
                                   "-in", csr.string(), "-out", out.cert_pem.string(), "-extensions", "ext",
                                   "-startdate", not_before, "-enddate", not_after};
  if (issuer) {
    ca_args.insert(ca_args.end(), {"-cert", issuer->cert_pem.string(), "-keyfile", issuer->key_pem.string()});
  } else {
    // A root has no issuer certificate to pass, so it signs with the key just made.
    ca_args.insert(ca_args.end(), {"-selfsign", "-keyfile", out.key_pem.string()});
  }
  openssl(ca_args);
  openssl({"x509", "-in", out.cert_pem.string(), "-outform", "DER", "-out", out.cert_der.string()});
  out.der = read_file(out.cert_der);
  return out;
}

// Changes only the entry in the issuer's index; CRLs already made stay as they are.
void TestPki::revoke(const Issued& issuer, const Issued& cert, const std::string& reason) {
  openssl({"ca", "-config", issuer.ca_config.string(), "-cert", issuer.cert_pem.string(), "-keyfile",
           issuer.key_pem.string(), "-revoke", cert.cert_pem.string(), "-crl_reason", reason});
}

// Each call uses up one CRL number and writes to the same two paths, so the path returned earlier
// for this issuer then leads to the newer CRL.
fs::path TestPki::make_crl(const Issued& issuer, int days) {
  fs::path pem = dir_ / (issuer.name + ".crl.pem");
  fs::path der = dir_ / (issuer.name + ".crl");
  openssl({"ca", "-config", issuer.ca_config.string(), "-cert", issuer.cert_pem.string(), "-keyfile",
           issuer.key_pem.string(), "-gencrl", "-crldays", std::to_string(days), "-out", pem.string()});
  openssl({"crl", "-in", pem.string(), "-outform", "DER", "-out", der.string()});
  return der;
}

fs::path TestPki::index_of(const Issued& issuer) const { return issuer.ca_dir / "index.txt"; }

}  // namespace testing_support
