// A private SoftHSM2: its own SOFTHSM2_CONF and token folder for the life of
// the fixture (set in this process's environment and restored afterwards).
// Tokens are set up with the tools (test PINs on their command lines are
// fine: they are set-up tools) and found by label: slot IDs change at every
// initialisation, and there is always one empty slot.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/temp_dir.h"

namespace testing_support {

inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char* kSoPin = "87654321";
inline constexpr const char* kUserPin = "12345678";

// True when SoftHSM2, softhsm2-util and pkcs11-tool are installed.
bool softhsm_available();

class SoftHsm {
 public:
  SoftHsm();
  SoftHsm(const SoftHsm&) = delete;
  SoftHsm& operator=(const SoftHsm&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& config() const { return config_; }

  // Initialises a token with this label in the free slot.
  void init_token(const std::string& label, const std::string& so_pin = kSoPin,
                  const std::string& user_pin = kUserPin);
  // Imports a PKCS#8 PEM private key under an id (hex) and label.
  void import_key(const std::string& token, const std::filesystem::path& key_pem, const std::string& id_hex,
                  const std::string& label, const std::string& user_pin = kUserPin);
  // Writes a DER certificate object under an id (hex, may be empty) and label.
  void write_cert(const std::string& token, const std::filesystem::path& cert_der, const std::string& id_hex,
                  const std::string& label, const std::string& user_pin = kUserPin);
  // The same, readable only after the login (as on an identity card).
  void write_private_cert(const std::string& token, const std::filesystem::path& cert_der,
                          const std::string& id_hex, const std::string& label,
                          const std::string& user_pin = kUserPin);

  // Raw PKCS#11 access to SoftHSM itself, for objects the tools cannot make.
  // The module is initialised for the call only.
  struct Attribute {
    unsigned long type;
    std::vector<unsigned char> value;
    static Attribute ulong(unsigned long type, unsigned long v);
    static Attribute bytes(unsigned long type, const std::string& v);
  };
  void create_object(const std::string& token, const std::vector<Attribute>& attributes,
                     const std::string& user_pin = kUserPin);

 private:
  TempDir dir_;
  std::filesystem::path config_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace testing_support
