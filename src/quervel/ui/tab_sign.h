// The Sign tab component (its page is filled by the Sign tab's own code).
#pragma once

#include "quervel/ui/base.h"

namespace quervel::ui {

class SignTabMixin : public virtual UI {
 public:
  void build() override;
  void refresh_sign_tab() override;
  // The card's first identity-card token that needs a login, has a
  // remembered PIN for its PAN and is not blocked from automatic login.
  std::shared_ptr<Token> find_auto_unlock_token(const SmartCard& smartcard) override;
  void update_sign_availability() override;

  // Input path, signature type ("PAdES" or "CAdES", first "CAdES") and output path.
  ctk::StringVar sign_input_var;
  ctk::StringVar sign_type_var;
  ctk::StringVar sign_output_var;
};

}  // namespace quervel::ui
