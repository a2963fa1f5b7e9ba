// The card of the demo (scripts/demo.sh, through build/bin/demo_rig) and of
// the end-to-end tests: a SoftHSM token holding a qualified-looking signer
// certificate and its key under a throwaway test root, shown by tesvane as
// the card of one vpcd reader (a services card, or an identity card whose
// certificate is read only after the login), and a copy of the built program (executables
// hard-linked, data copied) whose extra trust anchors are that root. All of
// it lives in one private folder, removed with the object; the card is put
// in and taken out with VirtualCard, and while it is out tesvane refuses
// sessions on the token, as a module does once its card has gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/token_rig.h"
#include "support/virtual_card.h"

namespace testing_support {

class DemoRig {
 public:
  // The token's label as the program shows it, its PINs, and the card's ATR.
  static constexpr const char* kTokenLabel = "Quervel Demo";
  static constexpr const char* kPin = kUserPin;
  static constexpr const char* kPuk = kSoPin;
  static const std::vector<std::uint8_t> kAtr;
  // The signer's name as the certificate lists show it.
  static constexpr const char* kSignerName = "Mario Rossi";

  // How the token is shown: the demo's services card, whose certificate
  // anyone can read, or an identity card ("CIE", its number kPan as
  // serial) whose certificate is read only with the PIN.
  enum class Card { services, identity };
  static constexpr const char* kPan = "202600000001";

  // The token is shown in `reader`, whose vpcd port is `port` (0: a rig
  // without a card, e.g. for a program that sees no reader).
  DemoRig(const std::string& reader, int port, Card card = Card::services);
  DemoRig(const DemoRig&) = delete;
  DemoRig& operator=(const DemoRig&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The program's copy: bin/quervel, with its data, tesvane and the trust
  // anchor beside it, as an installation.
  std::filesystem::path program() const { return dir() / "app" / "bin" / "quervel"; }
  const Issued& root() const { return tokens_.root(); }
  const Issued& signer() const { return signer_; }
  // What the program needs in its environment to see the token:
  // SOFTHSM2_CONF, TESVANE_CONFIG and QUERVEL_MIDDLEWARE.
  const std::map<std::string, std::string>& program_env() const { return env_; }
  // The settings tesvane reads at every call: a card that misbehaves.
  TesvaneConfig& tesvane() { return tokens_.tesvane(); }

  // Puts the card in (waiting up to `patience_ms` for vpcd to listen) or
  // takes it out. pcscd sees either within about half a second. While the
  // card is out the token is gone for the module too: a session on it
  // fails with CKR_TOKEN_NOT_PRESENT, as with a real card.
  void insert(int patience_ms = 5000);
  void remove();
  bool inserted() const { return card_ && card_->inserted(); }

 private:
  void install_program();
  void set_token_present(bool present);

  TokenRig tokens_;
  std::filesystem::path dir_;
  Issued signer_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<VirtualCard> card_;
};

}  // namespace testing_support
