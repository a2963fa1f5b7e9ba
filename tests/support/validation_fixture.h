// A test suite that shares one RevocationRig, with the validations' trust
// anchors pointed at its root for the whole suite.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/revocation_rig.h"
#include "support/scoped_trust.h"

namespace testing_support {

class ValidationRigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new RevocationRig();
    trust_ = new ScopedTrust(rig_->root.cert_pem, rig_->dir / "install");
  }
  static void TearDownTestSuite() {
    delete trust_;
    delete rig_;
    trust_ = nullptr;
    rig_ = nullptr;
  }
  void SetUp() override { rig_->serve_all(); }

  static std::filesystem::path path(const std::string& name) { return rig_->dir / name; }

  static inline RevocationRig* rig_ = nullptr;
  static inline ScopedTrust* trust_ = nullptr;
};

}  // namespace testing_support
