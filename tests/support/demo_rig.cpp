#include "support/demo_rig.h"

#include <stdexcept>

#include "support/temp_dir.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

// The real label of the SoftHSM token; tesvane shows kTokenLabel.
constexpr const char* kRealLabel = "QUERVEL-DEMO";
// What tesvane answers for a session on the token while the card is out, as
// a module does for a card taken out of its reader: CKR_TOKEN_NOT_PRESENT.
constexpr const char* kTokenGone = "0xE0";

// A hard link where the file system allows one (the executables are large),
// a copy elsewhere.
void link_or_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

// An Italian national services card's answer to reset.
const std::vector<std::uint8_t> DemoRig::kAtr = {0x3B, 0xFF, 0x18, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x65};

DemoRig::DemoRig(const std::string& reader, int port, Card card)
    : dir_(tokens_.hsm().dir()),
      env_{{"SOFTHSM2_CONF", tokens_.hsm().config().string()},
           {"TESVANE_CONFIG", tokens_.tesvane().file().string()},
           {"QUERVEL_MIDDLEWARE", "tesvane"}} {
  CertOptions o;
  o.subject = "/C=IT/O=Quervel Demo/CN=Mario Rossi/serialNumber=TINIT-RSSMRA80A01H501U/GN=Mario/SN=Rossi";
  o.key_type = KeyType::EC_P256;
  o.key_usage = {"nonRepudiation"};
  o.qc_statements = {{"0.4.0.1862.1.1", {}},                    // QcCompliance
                     {"0.4.0.1862.1.4", {}},                    // QcSSCD
                     {"0.4.0.1862.1.6", {"0.4.0.1862.1.6.1"}}};  // QcType eSign
  signer_ = tokens_.issue("signer", o);
  if (card == Card::identity) {
    tokens_.add_identity_card(kRealLabel, reader, kPan);
    tokens_.add_cert(kRealLabel, signer_, "01", "Firma", TokenRig::WITH_KEY | TokenRig::PRIVATE_CERT);
  } else {
    tokens_.add_token(kRealLabel, reader);
    tokens_.tesvane()
        .token(kRealLabel, "label", kTokenLabel)
        .token(kRealLabel, "serial", "20260001");
    tokens_.add_cert(kRealLabel, signer_, "01", "Firma", TokenRig::WITH_KEY);
  }
  install_program();
  set_token_present(false);
  if (port > 0) card_ = std::make_unique<VirtualCard>(port);
}

void DemoRig::set_token_present(bool present) {
  tokens_.tesvane().token(kRealLabel, "open_session_error", present ? "0" : kTokenGone);
}

void DemoRig::install_program() {
  const fs::path build(QUERVEL_BINARY_DIR);
  const fs::path app = dir() / "app";
  for (const char* name : {"quervel", "quervel-file-dialog-gtk3", "quervel-file-dialog-qt"}) {
    const fs::path built = build / "bin" / name;
    if (name == std::string("quervel") || fs::exists(built)) link_or_copy(built, app / "bin" / name);
  }
  fs::copy(build / "quervel", app / "quervel", fs::copy_options::recursive);
  link_or_copy(tesvane_module(), app / "tesvane" / "build" / tesvane_module().filename());
  // The program adds this bundle to the system's trust anchors.
  fs::copy_file(root().cert_pem, app / "quervel" / "resources" / "ca-bundle.pem");
}

// The module sees the token before the reader reports the card, and loses
// it before the reader reports the card gone: whatever the program does on
// either report finds the token as a real card's module would.
void DemoRig::insert(int patience_ms) {
  if (!card_) throw std::logic_error("this rig has no reader port");
  set_token_present(true);
  try {
    card_->insert(kAtr, patience_ms);
  } catch (...) {
    set_token_present(false);
    throw;
  }
}

void DemoRig::remove() {
  set_token_present(false);
  if (card_) card_->remove();
}

}  // namespace testing_support
