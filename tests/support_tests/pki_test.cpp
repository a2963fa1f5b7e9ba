// The test PKI other tests build on: what it issues must verify with
// openssl and carry exactly the extensions asked for.
#include "support/pki.h"

#include <gtest/gtest.h>

#include "der/der.h"
#include "support/temp_dir.h"

namespace testing_support {
namespace {

// Holds just the string's address and size, so the string must outlive whatever is parsed from it.
der::View view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The contents of the extension `oid` of a DER certificate.
std::optional<der::Tlv> extension(const std::string& cert_der, const std::string& oid) {
  // The outer SEQUENCE is the certificate and its first child the signed part, whose fields are
  // read here.
  der::Reader tbs = der::children(der::children(der::parse_single(view(cert_der))).next(der::SEQUENCE));
  while (!tbs.empty()) {
    der::Tlv t = tbs.next();
    // The extensions sit in the field tagged [3]; the serial, names, key and other fields before
    // it are passed over.
    if (t.tag != der::context(3, true)) continue;
    der::Reader exts = der::children(der::children(t).next(der::SEQUENCE));
    while (!exts.empty()) {
      der::Reader ext = der::children(exts.next(der::SEQUENCE));
      if (der::oid_to_string(ext.next(der::OID).value) != oid) continue;
      // The critical flag is there only when true, as DER leaves out default values; it has to be
      // skipped to reach the contents.
      if (ext.next_is(der::BOOLEAN)) ext.next();
      // The OCTET STRING wraps a DER value of its own, which is what the caller gets.
      return der::parse_single(ext.next(der::OCTET_STRING).value);
    }
  }
  return std::nullopt;
}

TEST(TestPki, IssuesAChainWithSignatureExtensionsAndRevokes) {
  TempDir dir;
  TestPki pki(dir.path());
  CertOptions root_opts;
  root_opts.subject = "/C=IT/O=Test/CN=Test Root";
  Issued root = pki.make_root("root", root_opts);
  CertOptions inter_opts;
  inter_opts.subject = "/C=IT/O=Test/CN=Test Intermediate";
  inter_opts.ca = true;
  // Allows no further CA below this one; the leaf is no CA, so the chain still verifies.
  inter_opts.path_len = 0;
  Issued inter = pki.issue(root, "inter", inter_opts);

  CertOptions leaf_opts;
  leaf_opts.subject = "/C=IT/O=Org/CN=Mario Rossi/serialNumber=TINIT-RSSMRA80A01H501U/GN=Mario/SN=Rossi";
  leaf_opts.key_type = KeyType::EC_P256;
  leaf_opts.serial_hex = "0A1B";
  leaf_opts.key_usage = {"nonRepudiation"};
  // The first statement is a bare OID; the second also carries a list with one OID, so both shapes
  // are encoded.
  leaf_opts.qc_statements = {{"0.4.0.1862.1.1", {}}, {"0.4.0.1862.1.6", {"0.4.0.1862.1.6.1"}}};
  leaf_opts.policies = {{"1.3.76.16.6", "http://example.test/cps", "Certificato qualificato \xc3\xa8"}};
  leaf_opts.ocsp_url = "http://127.0.0.1:9/ocsp";
  Issued leaf = pki.issue(inter, "leaf", leaf_opts);

  // The intermediate is given as untrusted: it may complete the chain, but trust has to come from
  // the root.
  openssl({"verify", "-CAfile", root.cert_pem.string(), "-untrusted", inter.cert_pem.string(),
           leaf.cert_pem.string()});
  EXPECT_NE(openssl({"x509", "-in", leaf.cert_pem.string(), "-noout", "-serial"}).find("serial=0A1B"),
            std::string::npos);

  auto qcs = extension(leaf.der, "1.3.6.1.5.5.7.1.3");
  ASSERT_TRUE(qcs);
  der::Reader statements = der::children(*qcs);
  EXPECT_EQ(der::oid_to_string(der::children(statements.next()).next(der::OID).value), "0.4.0.1862.1.1");
  der::Reader qctype = der::children(statements.next());
  EXPECT_EQ(der::oid_to_string(qctype.next(der::OID).value), "0.4.0.1862.1.6");
  EXPECT_EQ(der::oid_to_string(der::children(qctype.next(der::SEQUENCE)).next(der::OID).value),
            "0.4.0.1862.1.6.1");
  // Fails on a third statement that nobody asked for.
  statements.expect_end();
  EXPECT_TRUE(extension(leaf.der, "2.5.29.32"));  // certificatePolicies
  // The root's options named no statements, so the extension must be absent, not empty.
  EXPECT_FALSE(extension(root.der, "1.3.6.1.5.5.7.1.3"));

  // The issuer revokes, so both the list and the index checked below are the intermediate's, not
  // the root's.
  pki.revoke(inter, leaf);
  std::filesystem::path crl = pki.make_crl(inter);
  std::string crl_text = openssl({"crl", "-inform", "DER", "-in", crl.string(), "-noout", "-text"});
  EXPECT_NE(crl_text.find("0A1B"), std::string::npos) << crl_text;
  // Each line of openssl's index starts with its status, R for revoked. The leaf is the one
  // certificate the intermediate issued here, so its line comes first.
  EXPECT_EQ(read_file(pki.index_of(inter)).substr(0, 1), "R");
}

}  // namespace
}  // namespace testing_support
