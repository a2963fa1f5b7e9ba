// The Tokens page as rows: what the page shows for a snapshot of the card
// map, with no widget in it. The page's renderer draws these rows one grid
// row each; the rules of the list (which token gets which row, the texts,
// the busy marks, the card key of each Sign command) live here alone.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "quervel/card_session.h"
#include "quervel/token.h"

namespace quervel::ui {

// What the list reads of one token, read once.
struct TokenSnapshot {
  TokenPtr token;  // the object the row's commands act on
  std::string label;
  bool needs_login = false;
  std::optional<std::string> unlock_hint;
  CertificateList certs;
  bool supports_unlock = false;
  bool supports_change_pin = false;

  // Reads the token's state once: the certificates and the login need
  // agree even when a worker replaces them meanwhile.
  static TokenSnapshot of(const TokenPtr& token);
};

struct CardSnapshot {
  std::string key;  // the card key it stood under
  std::string reader;
  std::string middleware_info;
  std::vector<TokenSnapshot> tokens;
};

struct ListSnapshot {
  std::vector<CardSnapshot> cards;  // in the card map's order
  bool pending = false;             // a card is still being read
  std::vector<std::string> silent;  // the readers of the cards whose module has not answered
  bool module_stuck = false;        // a call into the module, for a card gone since, has not returned

  // The session's card map and pending cards, each token read once.
  static ListSnapshot of(const CardSession& session);
};

// "<reader> - <middleware description - vX.Y>".
struct ReaderLine {
  std::string text;
  friend bool operator==(const ReaderLine&, const ReaderLine&) = default;
};

// "  (No tokens found)".
struct NoTokensLine {
  std::string text;
  friend bool operator==(const NoTokensLine&, const NoTokensLine&) = default;
};

// A token whose certificates show only after a login.
struct LoginRow {
  TokenPtr token;
  std::string label;   // the token's label, or "CIE"
  std::string hint;    // its unlock hint, else "Unlocking..." or "PIN required"
  std::string button;  // "Unlock", or "Unlocking..." while busy
  bool busy = false;   // the button is disabled
  friend bool operator==(const LoginRow&, const LoginRow&) = default;
};

// A token with certificates: a token card whose Sign commands carry
// `card_key`, and a PIN menu when the token offers one. The menu is
// disabled while an operation runs on the token.
struct TokenCardRow {
  TokenPtr token;
  std::string card_key;
  CertificateList certs;
  bool unlock_pin = false;
  bool change_pin = false;
  bool busy = false;
  friend bool operator==(const TokenCardRow&, const TokenCardRow&) = default;
};

using TokenListRow = std::variant<ReaderLine, NoTokensLine, LoginRow, TokenCardRow>;

enum class EmptyPage { NONE, CONNECTING, NOT_ANSWERING, MODULE_STUCK, NO_TOKENS };

struct TokenListModel {
  EmptyPage empty = EmptyPage::NONE;
  std::vector<TokenListRow> rows;  // row i goes into grid row i
};

// The rows of the page. `busy` holds the identities of the tokens with an
// operation under way. A card whose module has not answered shows as its
// reader's line and "(The card does not answer)" after the cards, or as the
// empty page's text when no card is known and none is being read. While
// the module is stuck, no card known means the page that says so (a card
// put back meanwhile waits for that call too), and a card that does not
// answer says to restart the program.
TokenListModel token_list_rows(const ListSnapshot& snapshot, const std::set<const Token*>& busy);

}  // namespace quervel::ui
