// The Sign tab: the selected certificate, the fields of one signature and
// the signing run.
#pragma once

#include <memory>
#include <string>

#include "quervel/ui/base.h"

namespace quervel::ui {

class SignTabMixin {
 public:
  explicit SignTabMixin(UI& ui);
  SignTabMixin(const SignTabMixin&) = delete;
  SignTabMixin& operator=(const SignTabMixin&) = delete;

  void build();
  void refresh_sign_tab();
  // The card's first identity-card token that needs a login, has a
  // remembered PIN for its PAN and is not blocked from automatic login.
  std::shared_ptr<Token> find_auto_unlock_token(const SmartCard& smartcard);
  void update_sign_availability();

  // The command-line preload: writes the input, the type and the output, in this order.
  void preload(const std::string& input, const std::string& type, const std::string& output);

  // Input path, signature type ("PAdES" or "CAdES", first "CAdES") and output path.
  const ctk::StringVar& sign_input_var() const { return sign_input_var_; }
  const ctk::StringVar& sign_type_var() const { return sign_type_var_; }
  const ctk::StringVar& sign_output_var() const { return sign_output_var_; }

 private:
  UI& ui_;
  ctk::StringVar sign_input_var_;
  ctk::StringVar sign_type_var_;
  ctk::StringVar sign_output_var_;
};

}  // namespace quervel::ui
