// A test PKI whose certificates name loopback servers for OCSP, CRLs and
// caIssuers (the servers exist before the certificates are issued):
//   root -> inter -> leaf, leaf_ec, revoked          (services on `live`)
//   root -> inter -> dead_leaf                       (services on a closed port)
//   root -> inter -> silent_leaf                     (services that never answer)
//   root -> inter -> responder                       (delegated OCSP responder)
//   other_root -> stranger                           (a root in no bundle)
#pragma once

#include <filesystem>
#include <memory>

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

// Signer-certificate options of the rig: nonRepudiation, QcCompliance,
// QcSSCD and QcType eSign, revocation services at `base` ("" for none).
CertOptions signer_options(const std::string& subject, const std::string& base, KeyType key = KeyType::RSA2048);

}  // namespace testing_support
