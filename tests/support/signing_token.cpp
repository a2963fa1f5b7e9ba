/*
 * Puts both shared signers into one SoftHSM token and configures tesvane to forward to SoftHSM, so
 * tests sign through tesvane with keys that SoftHSM holds.
 */
#include "support/signing_token.h"

#include "support/signing_pki.h"

namespace testing_support {

bool signing_token_available() { return softhsm_available() && std::filesystem::exists(tesvane_module()); }

std::string SigningToken::module() { return tesvane_module().string(); }

SigningToken::SigningToken() {
  const SigningPki& p = signing_pki();
  hsm_.init_token("SIGNER");
  // Each key and its certificate get the same ID, by which PKCS#11 callers pair them.
  hsm_.import_key("SIGNER", p.rsa.key_pem, "0102", "rsa");
  hsm_.write_cert("SIGNER", p.rsa.cert_der, "0102", "rsa");
  hsm_.import_key("SIGNER", p.ec.key_pem, "0a0b", "ec");
  hsm_.write_cert("SIGNER", p.ec.cert_der, "0a0b", "ec");
  config_ = std::make_unique<TesvaneConfig>(hsm_.dir() / "tesvane.conf");
  config_->set("module", kSoftHsmModule);
  config_->token("SIGNER", "lock_after", "0");
}

}  // namespace testing_support
