// The Tokens tab: the cards with their tokens and certificates, the choice
// of the certificate to sign with, login and PIN management.
#pragma once

#include <memory>

#include "quervel/ui/base.h"

namespace quervel::ui {

class TokensTabMixin {
 public:
  explicit TokensTabMixin(UI& ui);
  TokensTabMixin(const TokensTabMixin&) = delete;
  TokensTabMixin& operator=(const TokensTabMixin&) = delete;

  void build();
  // Rebuilds the page from the card map. Tk thread only.
  void refresh_tokens_tab();
  // Looks the selected certificate up again on its card: available when it
  // is there (the found object becomes the selection), unavailable when the
  // card or the certificate is missing, in which case an identity card with
  // a remembered PIN is logged in automatically. Tk thread only.
  void sync_selected_certificate_state();
  // Logs an identity-card token in with its remembered PIN on a worker
  // thread (comes with the Tokens tab's login).
  void auto_unlock_cie_token(const std::shared_ptr<Token>& token);

 private:
  UI& ui_;
};

}  // namespace quervel::ui
