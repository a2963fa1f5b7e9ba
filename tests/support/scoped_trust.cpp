/*
 * Swaps the system CA bundle path and the installation root for an object's lifetime, and puts the
 * previous values back on destruction.
 */
#include "support/scoped_trust.h"

#include "quervel/signer/trust.h"
#include "quervel/utils/resource_loader.h"

namespace testing_support {

// The old values are read in the initializer list, before the body replaces them; nested objects
// must therefore end in reverse order.
ScopedTrust::ScopedTrust(const std::filesystem::path& bundle, const std::filesystem::path& install_root)
    : install_root_(install_root),
      saved_bundle_(quervel::signer::system_ca_bundle_path()),
      saved_root_(quervel::installation_root()) {
  std::filesystem::create_directories(install_root / "quervel" / "resources");
  quervel::signer::set_system_ca_bundle_for_testing(bundle);
  quervel::set_installation_root_for_testing(install_root);
}

ScopedTrust::~ScopedTrust() {
  quervel::signer::set_system_ca_bundle_for_testing(saved_bundle_);
  quervel::set_installation_root_for_testing(saved_root_);
}

std::filesystem::path ScopedTrust::extra_bundle() const {
  return install_root_ / "quervel" / "resources" / "ca-bundle.pem";
}

}  // namespace testing_support
