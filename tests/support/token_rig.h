// SoftHSM tokens presented as cards through the "tesvane" test module, with
// certificates from a test PKI: the rig behind the token, card and signing
// tests. The middleware search finds tesvane in the build tree; the test
// module's configuration lives in the rig's folder. On destruction the shared
// middleware is reset and the identity-card cache emptied.
#pragma once

#include <memory>
#include <string>

#include "support/pki.h"
#include "support/softhsm.h"
#include "support/tesvane.h"

namespace testing_support {

class TokenRig {
 public:
  TokenRig();
  ~TokenRig();
  TokenRig(const TokenRig&) = delete;
  TokenRig& operator=(const TokenRig&) = delete;

  SoftHsm& hsm() { return *hsm_; }
  TestPki& pki() { return *pki_; }
  TesvaneConfig& tesvane() { return *tesvane_; }
  const Issued& root() const { return root_; }

  // A certificate issued by the rig's root (EC P-256 unless options say otherwise).
  Issued issue(const std::string& name, CertOptions options);
  // A signer certificate: digital signature and content commitment, QcCompliance.
  Issued issue_qualified(const std::string& name, const std::string& subject);
  // A SoftHSM token shown in `reader`; empty `reader`: no reader mapping.
  void add_token(const std::string& real_label, const std::string& reader = {});
  // A SoftHSM token shown in `reader` as an identity card: label "CIE" and
  // the 12-digit `pan` as its serial.
  void add_identity_card(const std::string& real_label, const std::string& reader, const std::string& pan);
  // A certificate object under id and label; with WITH_KEY its private key
  // too, with PRIVATE_CERT readable only after the login (as on a CIE).
  enum CertFlags : unsigned { PUBLIC_CERT = 0, WITH_KEY = 1, PRIVATE_CERT = 2 };
  void add_cert(const std::string& real_label, const Issued& cert, const std::string& id_hex,
                const std::string& label, unsigned flags = PUBLIC_CERT);
  // An X.509 certificate object (id 03) whose value does not parse; with
  // PRIVATE_CERT readable only after the login.
  void add_unparsable_cert(const std::string& real_label, unsigned flags = PUBLIC_CERT);

 private:
  std::unique_ptr<SoftHsm> hsm_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<TesvaneConfig> tesvane_;
  Issued root_;
};

}  // namespace testing_support
