// Points the validations' trust anchors at test bundles for a scope: the
// system bundle at `bundle`, and an installation root whose resources hold
// no extra bundle until a test writes one (extra_bundle()).
#pragma once

#include <filesystem>

namespace testing_support {

class ScopedTrust {
 public:
  ScopedTrust(const std::filesystem::path& bundle, const std::filesystem::path& install_root);
  ~ScopedTrust();
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

  // Where the optional extra bundle "ca-bundle.pem" goes.
  std::filesystem::path extra_bundle() const;

 private:
  std::filesystem::path install_root_;
  std::filesystem::path saved_bundle_;
  std::filesystem::path saved_root_;
};

}  // namespace testing_support
