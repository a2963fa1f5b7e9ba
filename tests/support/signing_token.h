// A SoftHSM2 token "SIGNER" holding the RSA signer (ID 0102) and the EC
// signer (ID 0a0b) of signing_pki(), reached through the tesvane test module
// (which never locks its PIN), for the lifetime of the object.
#pragma once

#include <memory>
#include <string>

#include "support/softhsm.h"
#include "support/tesvane.h"

namespace testing_support {

// SoftHSM2 and the tesvane module are there.
bool signing_token_available();

class SigningToken {
 public:
  SigningToken();
  SoftHsm& hsm() { return hsm_; }
  TesvaneConfig& config() { return *config_; }
  // The module path to sign with (tesvane).
  static std::string module();

 private:
  SoftHsm hsm_;
  std::unique_ptr<TesvaneConfig> config_;
};

}  // namespace testing_support
