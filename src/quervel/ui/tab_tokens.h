// The Tokens tab: the cards with their tokens and certificates, the choice
// of the certificate to sign with, login (by hand and, for an identity card
// with a remembered PIN, automatic) and PIN management.
//
// Threads: every operation here runs on the Tk thread. The PKCS#11 work of a
// login or PIN operation runs on a worker thread of the tab (joined before
// the window goes); a worker holds only the token, its PINs (as Secrets) and
// the progress queue, and hands its outcome back through safe_after. The
// widgets of an operation (its progress dialog) stay on the Tk thread, in
// the tab's table of running operations.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quervel/card_session.h"
#include "quervel/secret.h"
#include "quervel/token.h"
#include "quervel/ui/base.h"
#include "quervel/ui/dialog.h"

namespace quervel::ui {

enum class EmptyPage;  // tab_tokens_rows.h

// The PIN of a login as the token gets it, or why it is refused. An
// identity card's PIN loses the blanks around it and must be ASCII digits
// (a digit of another script could only be a wrong PIN, at the cost of one
// of the card's tries); any other token's PIN is taken exactly as typed.
struct LoginPin {
  Secret pin;
  std::string refusal;  // translated; empty when the PIN is taken
};
LoginPin check_login_pin(bool is_cie, const Secret& typed);

class TokensTab {
 public:
  // Follows the session's cards and logs in the tokens it names.
  TokensTab(UI& ui, CardSession& session);
  ~TokensTab();
  TokensTab(const TokensTab&) = delete;
  TokensTab& operator=(const TokensTab&) = delete;

  void build();
  // Rebuilds the page from the card map: nothing of the previous list stays.
  void refresh_tokens_tab();
  // Selects `cert` of the card under `key` and shows the Sign page.
  void on_sign_click(const CertificatePtr& cert, const std::string& key);

  // Asks for the PIN and logs the token in on a worker, with a progress
  // dialog. A successful identity-card login has the session remember the
  // PIN by PAN (the Sign tab, told, fills its PIN field).
  void unlock_token(const TokenPtr& token);
  // Logs an identity card in with its remembered PIN, without any dialog,
  // as the session books it (begin_auto_unlock, end_auto_unlock).
  void auto_unlock_cie_token(const TokenPtr& token);

  // The PIN menu's commands: a form, then the operation on a worker. Refused
  // while an operation runs on the token.
  void unlock_token_action(const TokenPtr& token);
  void change_token_action(const TokenPtr& token);
  std::optional<FormResult> prompt_form(const std::string& title, const std::vector<FormField>& fields);
  // What a PIN change or unlock asks for: the current PIN or the PUK, and
  // the new PIN (typed twice); none when cancelled or refused.
  struct NewPin {
    std::shared_ptr<const Secret> proof;
    std::shared_ptr<const Secret> pin;
  };
  std::optional<NewPin> ask_new_pin(const std::string& title, const FormField& proof);
  void change_token_pin(const TokenPtr& token);
  void unlock_token_pin(const TokenPtr& token);
  // Runs `action` (PKCS#11 work, on a worker) with a progress dialog and the
  // token's busy mark; reports an error in a message titled `title`, else
  // calls `on_success`. `new_pin`, when given, is the token's PIN after a
  // success (and `old_pin` the one it replaced, when known): the session
  // is told of an identity card's new PIN (cie_pin_changed).
  void run_token_action(const TokenPtr& token, const std::string& title, const std::string& progress_message,
                        std::function<void()> action, std::function<void()> on_success = nullptr,
                        std::shared_ptr<const Secret> new_pin = nullptr,
                        std::shared_ptr<const Secret> old_pin = nullptr);

  std::shared_ptr<ctk::CTkScrollableFrame> tokens_frame() const { return tokens_frame_; }
  // Whether a worker of this tab is still running (tests).
  bool workers_running() const { return workers_.running(); }

 private:
  // The Tk-thread side of one running login or PIN operation.
  struct Operation {
    TokenPtr token;
    std::string title;
    std::shared_ptr<ProgressQueue> queue;
    std::shared_ptr<ProgressDialog> dialog;
    std::shared_ptr<ConsumerState> state;
    std::shared_ptr<const Secret> pin;  // the login's PIN
    std::function<void()> on_success;
    std::shared_ptr<const Secret> new_pin;  // the PIN operations'
    std::shared_ptr<const Secret> old_pin;
  };

  std::uint64_t begin_operation(const TokenPtr& token, const std::string& title, const std::string& message);
  void start_worker(std::uint64_t id, const TokenPtr& token, std::function<void()> work,
                    void (TokensTab::*done)(std::uint64_t, std::exception_ptr), bool report_pin_errors);
  void login_done(std::uint64_t id, std::exception_ptr err);
  void action_done(std::uint64_t id, std::exception_ptr err);
  bool busy(const TokenPtr& token) const;
  void show_message(const std::string& title, const std::string& message);
  void render_empty_page(EmptyPage page);

  UI& ui_;
  CardSession& session_;
  std::size_t subscription_ = 0;
  std::shared_ptr<ctk::CTkScrollableFrame> tokens_frame_;
  std::map<std::uint64_t, Operation> operations_;
  std::uint64_t next_operation_ = 1;
  // Last: its workers are joined first, while everything they use exists.
  Workers workers_;
};

}  // namespace quervel::ui
