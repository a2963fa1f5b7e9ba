/*
 * Builds the Tokens page's contents as plain data in two steps. First the snapshots copy what is
 * needed from the session and its tokens; then token_list_rows turns that copy and the set of busy
 * tokens into rows or an empty page. The second step asks nothing of the session or the tokens, so
 * the same snapshot and busy set give the same rows.
 */
#include "quervel/ui/tab_tokens_rows.h"

#include "quervel/i18n.h"
#include "quervel/smartcard.h"

namespace quervel::ui {

TokenSnapshot TokenSnapshot::of(const TokenPtr& token) {
  TokenSnapshot t;
  t.token = token;
  t.label = token->label();
  t.certs = token->certs();
  // Tests the copy in t.certs rather than calling certs() again, so a token cannot both need a
  // login and show certificates.
  t.needs_login = token->is_cie() && t.certs.empty();
  t.unlock_hint = token->unlock_hint();
  t.supports_unlock = token->supports_unlock();
  t.supports_change_pin = token->supports_change_pin();
  return t;
}

ListSnapshot ListSnapshot::of(const CardSession& session) {
  ListSnapshot out;
  out.pending = !session.pending_cards().empty();
  out.module_stuck = session.module_stuck();
  for (const auto& [key, reader] : session.silent_cards()) out.silent.push_back(reader);
  for (const auto& [key, card] : session.cards()) {
    CardSnapshot c;
    c.key = key;
    c.reader = card->reader;
    c.middleware_info = card->middleware_info();
    for (const auto& token : card->tokens()) c.tokens.push_back(TokenSnapshot::of(token));
    out.cards.push_back(std::move(c));
  }
  return out;
}

TokenListModel token_list_rows(const ListSnapshot& snapshot, const std::set<const Token*>& busy) {
  TokenListModel model;
  // The order of the tests decides when several hold: a stuck module with a card pending gives
  // MODULE_STUCK, not CONNECTING.
  if (snapshot.cards.empty()) {
    // Cards still being read show only while no card is known.
    model.empty = snapshot.module_stuck      ? EmptyPage::MODULE_STUCK
                  : snapshot.pending         ? EmptyPage::CONNECTING
                  : !snapshot.silent.empty() ? EmptyPage::NOT_ANSWERING
                                             : EmptyPage::NO_TOKENS;
    return model;
  }
  for (const CardSnapshot& card : snapshot.cards) {
    model.rows.emplace_back(ReaderLine{card.reader + " - " + card.middleware_info});
    if (card.tokens.empty()) {
      model.rows.emplace_back(NoTokensLine{_("  (No tokens found)")});
      continue;
    }
    for (const TokenSnapshot& t : card.tokens) {
      // Matched by object address, so two tokens with the same label stay apart.
      bool is_busy = busy.count(t.token.get()) > 0;
      if (t.needs_login) {
        LoginRow row;
        row.token = t.token;
        // The fallback is the card's name, the same in every language.
        row.label = t.label.empty() ? "CIE" : t.label;
        // A hint from the token wins even while it is busy; then just the button says
        // "Unlocking...".
        if (t.unlock_hint && !t.unlock_hint->empty()) {
          row.hint = *t.unlock_hint;
        } else {
          row.hint = is_busy ? _("Unlocking...") : _("PIN required");
        }
        row.button = is_busy ? _("Unlocking...") : _("Unlock");
        row.busy = is_busy;
        // A token that needs no login and has no certificates matches neither branch and gets no
        // row.
        model.rows.emplace_back(std::move(row));
      } else if (!t.certs.empty()) {
        TokenCardRow row;
        row.token = t.token;
        row.card_key = card.key;
        row.certs = t.certs;
        row.unlock_pin = t.supports_unlock;
        row.change_pin = t.supports_change_pin;
        row.busy = is_busy;
        model.rows.emplace_back(std::move(row));
      }
    }
  }
  // Reached when at least one card is known. Each silent reader adds two rows: after one card with
  // one token (rows 0 and 1), it takes rows 2 and 3.
  for (const std::string& reader : snapshot.silent) {
    model.rows.emplace_back(ReaderLine{reader});
    model.rows.emplace_back(NoTokensLine{snapshot.module_stuck
                                             ? _("  (Its module does not answer: restart Quervel to use the card)")
                                             : _("  (The card does not answer)")});
  }
  return model;
}

}  // namespace quervel::ui
