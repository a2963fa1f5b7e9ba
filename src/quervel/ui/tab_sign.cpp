#include "quervel/ui/tab_sign.h"

#include "quervel/i18n.h"
#include "quervel/smartcard.h"
#include "quervel/token.h"

namespace quervel::ui {

void SignTabMixin::build() {
  tabview->tab(_("Sign"));
  sign_type_var = ctk::StringVar(main_window(), "CAdES");
  sign_input_var = ctk::StringVar(main_window(), "");
  sign_output_var = ctk::StringVar(main_window(), "");
  sign_pin_var = ctk::StringVar(main_window(), "");
}

void SignTabMixin::refresh_sign_tab() {}

std::shared_ptr<Token> SignTabMixin::find_auto_unlock_token(const SmartCard& smartcard) {
  std::set<std::string> blocked = shared()->auto_unlock_blocked_pans;
  for (const auto& token : smartcard.tokens()) {
    if (!token || !token->is_cie() || !token->needs_login()) continue;
    auto pan = token->cie_pan();
    if (!pan || pan->empty()) continue;
    if (!remembered_cie_pins.count(*pan) || blocked.count(*pan)) continue;
    return token;
  }
  return nullptr;
}

void SignTabMixin::update_sign_availability() {}

}  // namespace quervel::ui
