// A test PKI whose certificates name loopback servers for OCSP, CRLs and
// caIssuers (the servers exist before the certificates are issued):
//   root -> inter -> leaf, leaf_ec, revoked          (services on `live`)
//   root -> inter -> dead_leaf                       (services on a closed port)
//   root -> inter -> silent_leaf                     (services that never answer)
//   root -> inter -> responder                       (delegated OCSP responder)
//   other_root -> stranger                           (a root in no bundle)
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/pki.h"
#include "support/temp_dir.h"

namespace testing_support {

struct RevocationRig {
  RevocationRig();

  // Standard routes on `live`: /ocsp/root, /ocsp/inter (answered from the CA
  // databases), /inter.der, /inter.p7c, /root.crl, /inter.crl; hit counts
  // start again from zero.
  void serve_all();
  // Regenerates the CRLs after a revocation.
  void refresh_crls();
  // The intermediate's database with every revoked entry turned valid (for a
  // responder that says "good" of everything).
  std::filesystem::path all_good_index();
  // A CRL of the intermediate whose validity ended long ago.
  std::filesystem::path stale_inter_crl();

  TempDir dir;
  LoopbackServer live;
  LoopbackServer silent;
  int dead_port = 0;
  TestPki pki;
  Issued root, inter, leaf, leaf_ec, revoked, dead_leaf, silent_leaf, responder, other_root, stranger;
  std::filesystem::path root_crl, inter_crl, inter_p7c;
};

// A way revocation can go unchecked while the path itself is fine, as a
// change to the rig's standard routes, with what the report must say.
struct UncheckedCase {
  std::string name;
  Issued signer;
  std::function<void(RevocationRig&)> tweak;  // after serve_all()
  std::string reason;                         // "" when revocation is checked
  std::size_t position = 0;                   // of the certificate told about
  std::string certificate;                    // its common name
  // The time per request to validate with: short for servers that never
  // answer; for the others the default, as openssl answering OCSP may be slow
  // on a loaded machine.
  std::chrono::milliseconds timeout{10000};
};
// Every status given; the signer's services down, silent, answering HTTP
// 500 or garbage, an OCSP answer signed by an unrelated key, a CRL whose
// signature does not verify, services only at ldap:// and file:// (a
// certificate issued here); the intermediate's services failing.
std::vector<UncheckedCase> unchecked_revocation_cases(RevocationRig& rig);

// Signer-certificate options of the rig: nonRepudiation, QcCompliance,
// QcSSCD and QcType eSign, revocation services at `base` ("" for none).
CertOptions signer_options(const std::string& subject, const std::string& base, KeyType key = KeyType::RSA2048);

}  // namespace testing_support
