// The Sign tab: the selected certificate and why it cannot be used now, the
// fields of one signature (type, input, output, PIN), the Sign button, the
// status box, and the signing run on a worker thread.
//
// The rules that need no window are the free functions below; the page
// renders them. Everything of the class runs on the Tk thread, except the
// worker of a run, which is given the selected certificate and its card as
// they are when it starts and hands its outcome back with safe_after.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "quervel/card_session.h"
#include "quervel/secret.h"
#include "quervel/ui/base.h"
#include "quervel/ui/utils.h"

namespace quervel::ui {

class CTkCertificateCard;

// ---- naming of the output (endings compared in exact letter case)

// The hint under the type: "Embedded signature in PDF", "Signature envelope
// (.p7m)" (translated) or empty for another value.
std::string sign_type_hint(const std::string& type);
// The output after the type became `type`; none when it stays as it is.
std::optional<std::string> output_for_type(const std::string& type, const std::string& output);
// The output proposed for an input chosen while the output is empty.
std::string proposed_output(const std::string& type, const std::string& input);
// A chosen output with the type's default ending (".pdf" or ".p7m") appended
// when it does not end in it.
std::string with_default_ending(const std::string& type, const std::string& chosen);
// The filters of the input and the output dialogs for a type.
FilterSpec sign_input_filters(const std::string& type);
FilterSpec sign_output_filters(const std::string& type);

// ---- the checks of a press of Sign

struct SignRequest {
  std::string input;   // stripped of surrounding blanks
  std::string output;  // stripped; gets ".p7m" for CAdES when it lacks it
  std::string type;
  bool pin_empty = true;
};
// The fields as read at a press: the paths stripped.
SignRequest sign_request(const std::string& input, const std::string& output, const std::string& type, bool pin_empty);
// The first failed check's status line (translated), in this order: no
// input, no output, no input file, PAdES without a PDF input, then (not a
// failure) the CAdES output's ".p7m", then no PIN. None when all pass.
std::optional<std::string> check_sign_request(SignRequest& request);
// Whether a certificate of the token with this label takes an identity
// card's PIN (stripped of surrounding blanks).
bool is_cie_token_label(const std::string& token_label);
// The start line: "<type>: <input> → <output>".
std::string sign_start_line(const SignRequest& request);

// ---- the outcome of a run

// What a failed run shows: the text of format_pkcs11_error, or the error's
// own stripped text, or its kind's name; for a blocked PIN, then how to
// unlock it.
std::string sign_error_message(const std::exception& err, const std::string& detail);
// A wrong PIN or a PIN of bad length: shown in a "Sign" dialog, not as a line.
bool is_pin_dialog_error(const std::exception& err);

class SignTab {
 public:
  // Follows the session's selection and its availability.
  SignTab(UI& ui, CardSession& session);
  ~SignTab();
  SignTab(const SignTab&) = delete;
  SignTab& operator=(const SignTab&) = delete;

  // Fills the page with the selection as it is; a second call does nothing.
  // Before it, only a PIN told builds the page (the rest is read then).
  void build();
  // Rebuilds the certificate area from the selection.
  void refresh_sign_tab();
  // The warning line and the Sign button from the selection: Sign only
  // while the certificate is available and no run is under way.
  void update_sign_availability();

  // The PIN field; made by build.
  ctk::StringVar& sign_pin_var() { return sign_pin_var_; }

  // The command-line preload: writes the input, the type and the output, in this order.
  void preload(const std::string& input, const std::string& type, const std::string& output);

  void on_sign_type_change();
  void browse_input_file();
  void browse_output_file();
  // Appends one line to the status box.
  void sign_status(const std::string& message);
  // The Sign button's command.
  void do_sign();

  // The file dialogs (tests put their own).
  void set_file_chooser(FileChooser chooser) { chooser_ = std::move(chooser); }
  // A run is under way (from the press until its outcome is shown).
  bool running() const { return running_; }
  // Waits for the worker of every run (the window is going).
  void join_workers() { workers_.join_all(); }

  // Input path, signature type ("PAdES" or "CAdES", first "CAdES") and output path.
  const ctk::StringVar& sign_input_var() const { return sign_input_var_; }
  const ctk::StringVar& sign_type_var() const { return sign_type_var_; }
  const ctk::StringVar& sign_output_var() const { return sign_output_var_; }
  // The status box's text.
  std::string status_text() const;

 private:
  struct Run;
  void start_run(SignRequest request, Secret pin, CertificatePtr certificate, SmartCardPtr card);
  void done(const std::shared_ptr<Run>& run, std::exception_ptr err);
  // An identity card's PIN remembered after a login by hand fills the PIN
  // field; a changed one replaces the field's text only when that was a PIN
  // it replaces.
  void take_pin(const Notice& notice);

  UI& ui_;
  CardSession& session_;
  std::size_t subscription_ = 0;
  FileChooser chooser_;
  Workers workers_;
  bool running_ = false;
  ctk::StringVar sign_input_var_;
  ctk::StringVar sign_pin_var_;
  ctk::StringVar sign_type_var_;
  ctk::StringVar sign_output_var_;
  std::shared_ptr<CTkCertificateCard> sign_cert_card_;
  std::shared_ptr<ctk::CTkFrame> sign_cert_frame_;
  std::shared_ptr<ctk::CTkLabel> sign_no_cert_label_;
  std::shared_ptr<ctk::CTkLabel> sign_warning_label_;
  std::shared_ptr<ctk::CTkLabel> sign_type_hint_;
  std::shared_ptr<ctk::CTkEntry> pin_entry_;
  std::shared_ptr<ctk::CTkButton> sign_btn_;
  std::shared_ptr<ctk::CTkTextbox> sign_status_box_;
};

}  // namespace quervel::ui
