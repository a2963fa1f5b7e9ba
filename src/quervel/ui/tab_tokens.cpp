#include "quervel/ui/tab_tokens.h"

#include <cctype>

#include "quervel/i18n.h"
#include "quervel/smartcard.h"
#include "quervel/token.h"
#include "quervel/ui/utils.h"

namespace quervel::ui {

TokensTabMixin::TokensTabMixin(UI& ui) : ui_(ui) {}

void TokensTabMixin::build() { ui_.tabview->tab(_("Tokens")); }

void TokensTabMixin::refresh_tokens_tab() {}

void TokensTabMixin::auto_unlock_cie_token(const std::shared_ptr<Token>&) {}

void TokensTabMixin::sync_selected_certificate_state() {
  CertificatePtr selected;
  SmartCardPtr card;
  {
    auto s = ui_.shared();
    if (s->selected_cert && s->selected_cert_card_key) {
      selected = s->selected_cert;
      card = s->cards.get(*s->selected_cert_card_key);
    }
    if (!card) s->cert_available = false;
  }
  if (!card) {
    ui_.update_sign_availability();
    return;
  }
  CertificatePtr found = find_cert_in_smartcard(*card, selected->cert_id());
  if (!found) {
    if (auto token = ui_.find_auto_unlock_token(*card)) auto_unlock_cie_token(token);
    ui_.shared()->cert_available = false;
    ui_.update_sign_availability();
    return;
  }
  std::string token_label = found->token_label();
  for (char& c : token_label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  {
    auto s = ui_.shared();
    s->selected_cert = found;
    s->cert_available = true;
    if (token_label == "CIE") {
      for (const auto& token : card->tokens()) {
        if (auto pan = token->cie_pan()) s->auto_unlock_blocked_pans.erase(*pan);
      }
    }
  }
  ui_.refresh_sign_tab();
}

}  // namespace quervel::ui
