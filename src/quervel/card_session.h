// The card session: the cards in the readers and what the window keeps
// about them, with the rules that keep it in step, and no toolkit.
//
// It holds the readers, the card map (card key to SmartCard, in the order
// the cards came), the cards still being read and those whose module has
// not answered in time (the silent cards), the certificate selected for
// signing (`selected_cert`, its card's key `selected_cert_card_key`, and
// `cert_available`), the identity-card PINs remembered after a login by
// hand (`remembered_cie_pins`, as Secrets), the identity cards blocked from
// automatic login (`auto_unlock_blocked_pans`) and those whose automatic
// login runs (`auto_unlock_pans`), and the tokens with an operation under
// way (`busy_tokens`). Its rules: what a card event does to all of it, the
// choice of a qualified certificate when none is selected, the check of the
// selection against its card (`sync_selected_certificate_state`), the token
// an automatic login takes (`find_auto_unlock_token`), whether Sign can be
// used and why not, and the book-keeping of the logins.
//
// Notices: every change is told to the subscribers as a Notice, in the
// order the changes are made. A change made by a call is told before the
// call returns, on the calling thread, except the notices of a card event
// (cards_reported, cards_built), which go through the hand-off given to the
// constructor: the window hands them to the Tk thread's idle turn, as a card
// event's widget updates always went, after the card event.
//
// Threads: one thread owns the session, the one that runs the window's
// event loop (the Tk thread), and every call is made there. The SmartCards
// are built elsewhere (the window's card observer builds them on threads
// of their own, while the card monitor's thread waits for them), and the
// monitors' reports, the builds and the workers' outcomes are handed over
// to the Tk thread before they reach the session (the window's run_on_tk
// and safe_after). Nothing here is locked, and nothing needs to be: the
// SmartCards and Certificates it hands out never change, and a Token
// guards its own state (token.h).
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quervel/secret.h"
#include "quervel/smartcard.h"
#include "quervel/token.h"

namespace quervel {

// Card key to card, in the order the cards were added (the display order).
class CardMap {
 public:
  SmartCardPtr get(const std::string& key) const;
  bool contains(const std::string& key) const { return get(key) != nullptr; }
  // A key already present keeps its place and gets the new card.
  void put(const std::string& key, SmartCardPtr card);
  void erase(const std::string& key);
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, SmartCardPtr>>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<std::string, SmartCardPtr>> items_;
};

// The first certificate, over the card's tokens in order and each token's
// certificates in order, whose identifier equals `cert_id` byte for byte.
CertificatePtr find_cert_in_smartcard(const SmartCard& smartcard, const Bytes& cert_id);

// The first identity-card token of `tokens` that needs a login, has a PAN
// with a remembered PIN and is not blocked from automatic login.
TokenPtr find_auto_unlock_token(const std::vector<TokenPtr>& tokens,
                                const std::map<std::string, Secret>& remembered_cie_pins,
                                const std::set<std::string>& auto_unlock_blocked_pans);

// Whether the selected certificate can sign now, and the reason (translated)
// when it cannot.
struct SignAvailability {
  bool available = false;
  std::string reason;
  friend bool operator==(const SignAvailability&, const SignAvailability&) = default;
};

// What changed.
struct Notice {
  enum Kind {
    // The card map, the cards being read or a busy mark: the token list is out of date.
    CARDS,
    // Another certificate is selected, or the selected one was replaced by its card's own object.
    SELECTION,
    // Whether the selected certificate can sign may have changed.
    AVAILABILITY,
    // `token` is to be logged in with its remembered PIN (begin_auto_unlock).
    AUTO_UNLOCK,
    // A login by hand of the identity card `pan` succeeded with `pin`, now remembered.
    PIN_REMEMBERED,
    // The identity card `pan`'s PIN was changed to `pin`; `replaced` are the
    // PINs it replaces (the one typed as the old one, the one remembered).
    PIN_CHANGED,
  };
  Kind kind = CARDS;
  TokenPtr token;
  std::string pan;
  // Valid only while the notice is being told; never copied out of it.
  const Secret* pin = nullptr;
  std::vector<const Secret*> replaced;
};

class CardSession {
 public:
  // Runs a card event's notice later, on the session's thread.
  using Handoff = std::function<void(std::function<void()>)>;
  using Listener = std::function<void(const Notice&)>;

  // Without a hand-off a card event's notices are told at once.
  explicit CardSession(Handoff card_event_handoff = {});
  CardSession(const CardSession&) = delete;
  CardSession& operator=(const CardSession&) = delete;

  // ---- notices
  // Returns the subscription's number, for unsubscribe. A listener may call
  // the session; what that changes is told (to every listener) before the
  // notice that caused it has reached the listeners after it.
  std::size_t subscribe(Listener listener);
  void unsubscribe(std::size_t id);

  // ---- readers: a reader both added and removed ends up absent.
  void update_readers(const std::vector<std::string>& added, const std::vector<std::string>& removed);
  const std::set<std::string>& readers() const { return readers_; }

  // ---- cards
  const CardMap& cards() const { return cards_; }
  const std::set<std::string>& pending_cards() const { return pending_cards_; }
  // Card key to reader.
  const std::map<std::string, std::string>& silent_cards() const { return silent_cards_; }
  // The first half of a card event, before its cards are built: any removal
  // unblocks every identity card and drops the removed cards, read or not
  // (a selection on one becomes unavailable but stays); the added cards are
  // pending.
  void cards_reported(const std::vector<std::string>& removed_keys, const std::vector<std::string>& added_keys);
  // The cards still being read past their deadline are silent, no longer
  // pending, until their build ends (cards_built, add_retried_cards) or they
  // are reported again.
  void cards_silent(const std::vector<std::pair<std::string, std::string>>& keys_and_readers);
  // The second half, also late: the added keys are neither pending nor
  // silent any more (also those whose build failed) and the built cards
  // join the map; a selection whose card
  // came back is looked up on it again; with nothing selected, the first
  // qualified certificate of a token that needs no login among `new_cards`
  // is; then the selection is checked (sync_selected_certificate_state).
  void cards_built(const std::vector<std::string>& added_keys, const CardMap& new_cards);
  // A retry's builds ended for `answered_keys`: none of them is silent any
  // more and the cards built join the map; when either changed anything,
  // the selection is checked. Nothing is selected by itself here.
  void add_retried_cards(const std::vector<std::string>& answered_keys, const CardMap& new_cards);
  // Selects the first qualified certificate of a token that needs no login,
  // over `smartcards` in their order, when there is one.
  void auto_select_qualified_cert(const CardMap& smartcards);
  // Whether a call into the cards' module, made for a card that has gone
  // since, has not returned past its deadline: until it does, the module
  // is of no use, and only a new start of the program can reach it again.
  // A change is told (CARDS) through the card-event hand-off.
  bool module_stuck() const { return module_stuck_; }
  void set_module_stuck(bool stuck);

  // ---- the selection
  const CertificatePtr& selected_cert() const { return selected_cert_; }
  const std::optional<std::string>& selected_cert_card_key() const { return selected_cert_card_key_; }
  bool cert_available() const { return cert_available_; }
  // The card that holds the selected certificate, when it is in the map.
  SmartCardPtr selected_card() const;
  // The user chose `cert` of the card under `key`: selected and available.
  void select(CertificatePtr cert, std::string key);
  // Looks the selected certificate up again on its card: available when it
  // is there (the card's own object becomes the selection, and an identity
  // card's PANs are unblocked), unavailable when the card or the
  // certificate is missing, in which case an identity card of that card
  // whose PIN is remembered is named for an automatic login (AUTO_UNLOCK)
  // before the availability changes. The selection itself stays.
  void sync_selected_certificate_state();
  // Sign can be used exactly when the selected certificate is available;
  // otherwise: "Please wait while the token is being unlocked." while the
  // automatic login of its present card runs, "Token locked or unavailable.
  // Unlock it from the Tokens tab to continue." while its card is present,
  // else "Token disconnected. Reconnect to continue.".
  SignAvailability sign_availability() const;
  // Sets the selection as given, as no rule would (tests of the pages); tells
  // AVAILABILITY when only the flag changed, else SELECTION.
  void set_selection_for_testing(CertificatePtr cert, std::optional<std::string> key, bool available);

  // ---- identity-card PINs and the automatic login
  // The card's token that an automatic login takes, or none.
  TokenPtr find_auto_unlock_token(const SmartCard& smartcard) const;
  // PAN to PIN, in memory only, for the life of the process.
  const std::map<std::string, Secret>& remembered_cie_pins() const { return remembered_cie_pins_; }
  const std::set<std::string>& auto_unlock_blocked_pans() const { return auto_unlock_blocked_pans_; }
  const std::set<std::string>& auto_unlock_pans() const { return auto_unlock_pans_; }
  // A login by hand of the identity card `pan` succeeded with `pin`: it is
  // remembered, in place of an earlier one (wiped), and told (PIN_REMEMBERED).
  void remember_cie_pin(const std::string& pan, const Secret& pin);
  // The identity card `pan`'s PIN was changed from `old_pin` (when known) to
  // `new_pin`: a remembered PIN of `pan` is replaced by it; told (PIN_CHANGED).
  void cie_pin_changed(const std::string& pan, const Secret& new_pin, const Secret* old_pin);
  // No automatic login of `pan` starts while it is blocked: until a login by
  // hand of that card succeeds, its selected certificate is found on it, or
  // any card is removed.
  void block_auto_unlock(const std::string& pan);
  void unblock_auto_unlock(const std::string& pan);
  // Starts the automatic login of `token`: its PIN, with the PAN marked as
  // running and the token as busy; none (and nothing changes) for a token
  // without PAN, a PAN without a remembered PIN, or one whose login runs.
  std::optional<Secret> begin_auto_unlock(const TokenPtr& token);
  // Ends it: the marks go; the PAN is blocked when the login failed
  // (recorded by the token or `raised`), and the remembered PIN is
  // forgotten when the card refused it (unless another took its place
  // meanwhile); then the selection is checked.
  void end_auto_unlock(const TokenPtr& token, const std::string& pan, const Secret& pin,
                       const std::exception_ptr& raised);
  // Wipes and forgets every remembered PIN.
  void forget_remembered_pins() { remembered_cie_pins_.clear(); }

  // ---- busy tokens, by identity
  const std::set<const Token*>& busy_tokens() const { return busy_tokens_; }
  bool busy(const Token& token) const { return busy_tokens_.count(&token) > 0; }
  void set_busy(const Token& token, bool busy);

 private:
  void notify(const Notice& notice);
  // Tells `notice` through the card-event hand-off.
  void notify_later(const Notice& notice);

  Handoff handoff_;
  std::vector<std::pair<std::size_t, Listener>> listeners_;
  std::size_t next_listener_ = 1;

  std::set<std::string> readers_;
  CardMap cards_;
  std::set<std::string> pending_cards_;
  std::map<std::string, std::string> silent_cards_;
  bool module_stuck_ = false;
  CertificatePtr selected_cert_;
  std::optional<std::string> selected_cert_card_key_;
  bool cert_available_ = false;
  std::map<std::string, Secret> remembered_cie_pins_;
  std::set<std::string> auto_unlock_blocked_pans_;
  std::set<std::string> auto_unlock_pans_;
  std::set<const Token*> busy_tokens_;
};

}  // namespace quervel
