// The Tokens tab component (its page is filled by the Tokens tab's own code).
#pragma once

#include <memory>

#include "quervel/ui/base.h"

namespace quervel::ui {

class TokensTabMixin : public virtual UI {
 public:
  void build() override;
  // Rebuilds the page from the card map. Tk thread only.
  virtual void refresh_tokens_tab();
  // Looks the selected certificate up again on its card: available when it
  // is there (the found object becomes the selection), unavailable when the
  // card or the certificate is missing, in which case an identity card with
  // a remembered PIN is logged in automatically. Tk thread only.
  virtual void sync_selected_certificate_state();
  // Logs an identity-card token in with its remembered PIN on a worker
  // thread (comes with the Tokens tab's login).
  virtual void auto_unlock_cie_token(const std::shared_ptr<Token>& token);
};

}  // namespace quervel::ui
