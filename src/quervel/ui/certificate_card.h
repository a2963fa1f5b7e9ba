// Certificates as rows of a grid (badges, label, display name, information
// button), and the two cards built from them: one certificate with an
// optional Sign button, and all certificates of a token with a Sign button
// each and a lock button for the PIN menu. Tk thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctk/ctk.h"
#include "quervel/token.h"
#include "quervel/ui/base.h"

namespace quervel::ui {

// What a certificate is good for, at a glance. The text of each value is
// also the name of its badge picture.
enum class CertQualifier { QUALIFIED, SIGN };

// "qualified" or "sign".
std::string_view to_string(CertQualifier qualifier);

// QUALIFIED when the certificate is one for qualified signatures, SIGN when
// its key usage allows digital signatures; in this order, each at most once.
std::vector<CertQualifier> cert_qualifiers(const Certificate& cert);

// The translated tooltip of a badge. A text that names no badge comes back
// unchanged.
std::string qualifier_message(CertQualifier qualifier);
std::string qualifier_message(std::string_view qualifier);

// Puts one certificate into row `row` of `parent`'s grid, columns 0 to 3:
// badges with tooltips, the label, the display name and the information
// button, which opens the certificate's information dialog over
// `app_parent` (the main window, which outlives the row). Configures no column.
void build_cert_row(ctk::Widget& parent, ctk::Window& app_parent, const CertificatePtr& cert, int row);

// Makes the command of one certificate's Sign button.
using SignCommandFactory = std::function<std::function<void()>(const CertificatePtr&)>;

// One certificate; with a command, a "Sign" button at its right.
class CTkCertificateCard : public ctk::CTkFrame {
 public:
  static std::shared_ptr<CTkCertificateCard> create(ctk::Widget& master, ctk::Window& parent,
                                                    const CertificatePtr& cert,
                                                    std::function<void()> sign_command);

 private:
  CTkCertificateCard(ctk::Widget& master, const ctk::FrameOpts& opts);
  void build_card(ctk::Window& parent, const CertificatePtr& cert, std::function<void()> sign_command);
};

// The certificates of one token in one grid, each with its own "Sign"
// button; with a PIN command and at least one certificate, a lock button
// beside the rows opens a menu with "Unlock PIN" and/or "Change PIN". The
// lock button is disabled unless `pin_menu_enabled` (an operation runs on
// the token).
class CTkTokenCard : public ctk::CTkFrame {
 public:
  static std::shared_ptr<CTkTokenCard> create(ctk::Widget& master, ctk::Window& parent, const CertificateList& certs,
                                              const SignCommandFactory& sign_command_factory,
                                              std::function<void()> unlock_pin_command = nullptr,
                                              std::function<void()> change_pin_command = nullptr,
                                              bool pin_menu_enabled = true);
  // The lock button, or null when the card has none.
  std::shared_ptr<ctk::CTkButton> lock_button() const { return lock_button_; }

 private:
  CTkTokenCard(ctk::Widget& master, const ctk::FrameOpts& opts);
  void build_card(ctk::Window& parent, const CertificateList& certs, const SignCommandFactory& sign_command_factory,
                  std::function<void()> unlock_pin_command, std::function<void()> change_pin_command,
                  bool pin_menu_enabled);
  std::shared_ptr<ctk::CTkButton> lock_button_;
};

}  // namespace quervel::ui
