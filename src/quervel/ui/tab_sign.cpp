#include "quervel/ui/tab_sign.h"

#include "quervel/i18n.h"
#include "quervel/smartcard.h"
#include "quervel/token.h"

namespace quervel::ui {

SignTabMixin::SignTabMixin(UI& ui) : ui_(ui) {}

void SignTabMixin::build() {
  ui_.tabview->tab(_("Sign"));
  sign_type_var_ = ctk::StringVar(ui_.main_window(), "CAdES");
  sign_input_var_ = ctk::StringVar(ui_.main_window(), "");
  sign_output_var_ = ctk::StringVar(ui_.main_window(), "");
  ui_.sign_pin_var = ctk::StringVar(ui_.main_window(), "");
}

void SignTabMixin::preload(const std::string& input, const std::string& type, const std::string& output) {
  sign_input_var_.set(input);
  sign_type_var_.set(type);
  sign_output_var_.set(output);
}

void SignTabMixin::refresh_sign_tab() {}

std::shared_ptr<Token> SignTabMixin::find_auto_unlock_token(const SmartCard& smartcard) {
  std::set<std::string> blocked = ui_.shared()->auto_unlock_blocked_pans;
  for (const auto& token : smartcard.tokens()) {
    if (!token || !token->is_cie() || !token->needs_login()) continue;
    auto pan = token->cie_pan();
    if (!pan || pan->empty()) continue;
    if (!ui_.remembered_cie_pins.count(*pan) || blocked.count(*pan)) continue;
    return token;
  }
  return nullptr;
}

void SignTabMixin::update_sign_availability() {}

}  // namespace quervel::ui
