/*
 * Keeps the selection, its availability and the automatic logins in step with the cards. A card
 * event arrives as cards_reported, then cards_built, which ends by checking the selection against
 * its card. When the certificate is missing there, an AUTO_UNLOCK notice names a token;
 * begin_auto_unlock hands out its PIN and end_auto_unlock records the outcome and checks the
 * selection again. State is changed before the notice about it goes out, because listeners may
 * read the session or call back into it.
 */
#include "quervel/card_session.h"

#include <algorithm>

#include "p11/p11.h"
#include "quervel/i18n.h"
#include "text/ascii.h"

namespace quervel {

namespace {

Notice told(Notice::Kind kind, TokenPtr token = nullptr) {
  Notice notice;
  notice.kind = kind;
  notice.token = std::move(token);
  return notice;
}

bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Whether the card refused the PIN itself: trying the same PIN again can
// only cost more of the card's tries.
bool pin_refused(const p11::Error& e) {
  return e.is(CKR_PIN_INCORRECT) || e.is(CKR_PIN_LOCKED) || e.is(CKR_PIN_LEN_RANGE);
}

// The stored exception has to be rethrown to learn its type. The null test comes first because
// rethrowing a null pointer is undefined. An exception other than p11::Error says nothing about
// the PIN, so it does not count as a refusal.
bool pin_refused(const std::exception_ptr& err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const p11::Error& e) {
    return pin_refused(e);
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- CardMap

SmartCardPtr CardMap::get(const std::string& key) const {
  for (const auto& [k, c] : items_) {
    if (k == key) return c;
  }
  return nullptr;
}

// The search before the append keeps keys unique, which lets get and erase stop at the first
// match. With A, B stored, putting A again gives A, B with a new card for A, so the display order
// holds.
void CardMap::put(const std::string& key, SmartCardPtr card) {
  for (auto& [k, c] : items_) {
    if (k == key) {
      c = std::move(card);
      return;
    }
  }
  items_.emplace_back(key, std::move(card));
}

void CardMap::erase(const std::string& key) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first == key) {
      items_.erase(it);
      return;
    }
  }
}

// ---------------------------------------------------------------- free rules

CertificatePtr find_cert_in_smartcard(const SmartCard& smartcard, const Bytes& cert_id) {
  for (const auto& token : smartcard.tokens()) {
    if (!token) continue;
    for (const auto& cert : token->certs()) {
      if (cert && cert->cert_id() == cert_id) return cert;
    }
  }
  return nullptr;
}

TokenPtr find_auto_unlock_token(const std::vector<TokenPtr>& tokens,
                                const std::map<std::string, Secret>& remembered_cie_pins,
                                const std::set<std::string>& auto_unlock_blocked_pans) {
  // A token that fails a test is passed over and the search goes on: if the first token's PAN is
  // blocked and the second has a remembered PIN and needs a login, the second is returned.
  for (const auto& token : tokens) {
    if (!token || !token->is_cie() || !token->needs_login()) continue;
    auto pan = token->cie_pan();
    if (!pan || pan->empty()) continue;
    if (!remembered_cie_pins.count(*pan) || auto_unlock_blocked_pans.count(*pan)) continue;
    return token;
  }
  return nullptr;
}

// ---------------------------------------------------------------- notices

CardSession::CardSession(Handoff card_event_handoff) : handoff_(std::move(card_event_handoff)) {}

std::size_t CardSession::subscribe(Listener listener) {
  // Numbers start at 1 and are not reused after an unsubscribe, so an old number cannot remove a
  // newer listener.
  std::size_t id = next_listener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void CardSession::unsubscribe(std::size_t id) {
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void CardSession::notify(const Notice& notice) {
  // A listener may subscribe or unsubscribe meanwhile.
  auto listeners = listeners_;
  // Walking the copy means that a listener added during this notice first hears the next one, and
  // one removed during it is still called if its turn has not come.
  for (const auto& [id, listener] : listeners) listener(notice);
}

void CardSession::notify_later(const Notice& notice) {
  if (!handoff_) {
    notify(notice);
    return;
  }
  // The closure holds a copy of the notice and runs after this call may have returned. Notices
  // that carry PIN pointers therefore go through notify instead, as those pointers would not last.
  // The session must outlive the work handed off.
  handoff_([this, notice] { notify(notice); });
}

// ---------------------------------------------------------------- readers and cards

void CardSession::update_readers(const std::vector<std::string>& added, const std::vector<std::string>& removed) {
  for (const auto& r : added) readers_.insert(r);
  for (const auto& r : removed) readers_.erase(r);
}

void CardSession::cards_reported(const std::vector<std::string>& removed_keys,
                                 const std::vector<std::string>& added_keys) {
  if (!removed_keys.empty()) auto_unlock_blocked_pans_.clear();
  // Removals are handled before additions, so a key in both lists ends up pending, with its old
  // card gone from the map.
  for (const auto& key : removed_keys) {
    cards_.erase(key);
    pending_cards_.erase(key);
    silent_cards_.erase(key);
  }
  // Only the flag is dropped; the certificate and its key stay, which is how cards_built
  // recognises the card when it comes back.
  bool selection_lost = selected_cert_card_key_ && contains(removed_keys, *selected_cert_card_key_);
  if (selection_lost) cert_available_ = false;
  for (const auto& key : added_keys) {
    pending_cards_.insert(key);
    silent_cards_.erase(key);
  }
  if (selection_lost) notify_later(told(Notice::AVAILABILITY));
  if (!added_keys.empty()) notify_later(told(Notice::CARDS));
  if (!removed_keys.empty()) notify_later(told(Notice::CARDS));
}

void CardSession::cards_silent(const std::vector<std::pair<std::string, std::string>>& keys_and_readers) {
  for (const auto& [key, reader] : keys_and_readers) {
    pending_cards_.erase(key);
    silent_cards_[key] = reader;
  }
  if (!keys_and_readers.empty()) notify_later(told(Notice::CARDS));
}

void CardSession::cards_built(const std::vector<std::string>& added_keys, const CardMap& new_cards) {
  for (const auto& key : added_keys) {
    pending_cards_.erase(key);
    silent_cards_.erase(key);
  }
  // The cards join the map before the lookup below, which reads the map and not new_cards.
  for (const auto& [key, card] : new_cards) cards_.put(key, card);
  // The selected certificate's card came back: is the certificate on it?
  if (selected_cert_card_key_ && !cert_available_ && contains(added_keys, *selected_cert_card_key_)) {
    SmartCardPtr card = cards_.get(*selected_cert_card_key_);
    if (card && selected_cert_) {
      cert_available_ = find_cert_in_smartcard(*card, selected_cert_->cert_id()) != nullptr;
      notify_later(told(Notice::AVAILABILITY));
    }
  }
  if (!selected_cert_ && !new_cards.empty()) auto_select_qualified_cert(new_cards);
  if (handoff_) {
    // The check tells its notices directly, so the whole call is handed off, and it judges the
    // state as it stands when it runs.
    handoff_([this] { sync_selected_certificate_state(); });
  } else {
    sync_selected_certificate_state();
  }
  notify_later(told(Notice::CARDS));
}

void CardSession::add_retried_cards(const std::vector<std::string>& answered_keys, const CardMap& new_cards) {
  bool changed = !new_cards.empty();
  // The erase stands left of the || so that it runs for each key. The other way round, once
  // changed was true the remaining keys would be skipped and stay silent.
  for (const auto& key : answered_keys) changed = silent_cards_.erase(key) > 0 || changed;
  for (const auto& [key, card] : new_cards) cards_.put(key, card);
  if (!changed) return;
  sync_selected_certificate_state();
  notify(told(Notice::CARDS));
}

void CardSession::set_module_stuck(bool stuck) {
  // A repeated report of the same state tells nothing.
  if (stuck == module_stuck_) return;
  module_stuck_ = stuck;
  notify_later(told(Notice::CARDS));
}

void CardSession::auto_select_qualified_cert(const CardMap& smartcards) {
  for (const auto& [key, card] : smartcards) {
    for (const auto& token : card->tokens()) {
      if (token->needs_login()) continue;
      for (const auto& cert : token->certs()) {
        if (!cert->qualified_signature()) continue;
        // Certificate, key and flag are set together before the notice, so a listener finds a
        // complete selection.
        selected_cert_ = cert;
        selected_cert_card_key_ = key;
        cert_available_ = true;
        notify_later(told(Notice::SELECTION));
        return;
      }
    }
  }
}

// ---------------------------------------------------------------- the selection

SmartCardPtr CardSession::selected_card() const {
  // An empty key counts as no card, the same as an absent one.
  if (!selected_cert_card_key_ || selected_cert_card_key_->empty()) return nullptr;
  return cards_.get(*selected_cert_card_key_);
}

// Availability is taken on the caller's word: the certificate is not looked up on the card here,
// only at the next sync.
void CardSession::select(CertificatePtr cert, std::string key) {
  selected_cert_ = std::move(cert);
  selected_cert_card_key_ = std::move(key);
  cert_available_ = true;
  notify(told(Notice::SELECTION));
}

void CardSession::sync_selected_certificate_state() {
  SmartCardPtr card;
  if (selected_cert_ && selected_cert_card_key_) card = cards_.get(*selected_cert_card_key_);
  if (!card) {
    cert_available_ = false;
    notify(told(Notice::AVAILABILITY));
    return;
  }
  // A card was only fetched when a certificate is selected, so selected_cert_ is not null from
  // here on. The lookup goes by identifier, since a rebuilt card carries new certificate objects.
  CertificatePtr found = find_cert_in_smartcard(*card, selected_cert_->cert_id());
  if (!found) {
    // Told first, so that the availability already says the token is being unlocked.
    if (TokenPtr token = find_auto_unlock_token(*card)) notify(told(Notice::AUTO_UNLOCK, token));
    cert_available_ = false;
    notify(told(Notice::AVAILABILITY));
    return;
  }
  selected_cert_ = found;
  cert_available_ = true;
  // The label is compared without regard to ASCII case. A certificate found on such a card lifts
  // the block from the PANs of all its tokens.
  if (text::ascii_upper(found->token_label()) == "CIE") {
    for (const auto& token : card->tokens()) {
      if (auto pan = token->cie_pan()) auto_unlock_blocked_pans_.erase(*pan);
    }
  }
  // Told even when the same object was found again, so a listener that answers SELECTION by
  // calling this method without a condition would recurse without end.
  notify(told(Notice::SELECTION));
}

SignAvailability CardSession::sign_availability() const {
  if (cert_available_) return {true, ""};
  if (SmartCardPtr card = selected_card()) {
    bool unlocking = false;
    // While a login runs, its PAN is still remembered and not blocked, so the search can find the
    // token and the wait message is given. After a failure end_auto_unlock has blocked the PAN,
    // the search passes it over, and the message becomes the locked one.
    if (TokenPtr token = find_auto_unlock_token(*card)) {
      auto pan = token->cie_pan();
      unlocking = pan && auto_unlock_pans_.count(*pan);
    }
    return {false, unlocking ? _("Please wait while the token is being unlocked.")
                             : _("Token locked or unavailable. Unlock it from the Tokens tab to continue.")};
  }
  return {false, _("Token disconnected. Reconnect to continue.")};
}

void CardSession::set_selection_for_testing(CertificatePtr cert, std::optional<std::string> key, bool available) {
  // Compared before the moves below empty the arguments; certificates are compared as pointers,
  // not by content.
  bool same = cert == selected_cert_ && key == selected_cert_card_key_;
  selected_cert_ = std::move(cert);
  selected_cert_card_key_ = std::move(key);
  cert_available_ = available;
  notify(told(same ? Notice::AVAILABILITY : Notice::SELECTION));
}

// ---------------------------------------------------------------- identity-card PINs

void CardSession::remember_cie_pin(const std::string& pan, const Secret& pin) {
  // The session keeps its own clone, while the notice points at the caller's Secret, which is
  // enough because notify returns before the caller can release it.
  remembered_cie_pins_.insert_or_assign(pan, pin.clone());
  Notice notice = told(Notice::PIN_REMEMBERED);
  notice.pan = pan;
  notice.pin = &pin;
  notify(notice);
}

void CardSession::cie_pin_changed(const std::string& pan, const Secret& new_pin, const Secret* old_pin) {
  Notice notice = told(Notice::PIN_CHANGED);
  notice.pan = pan;
  notice.pin = &new_pin;
  if (old_pin) notice.replaced.push_back(old_pin);
  // Kept until the notice has been told; wiped then.
  Secret was;
  // A PAN with no remembered PIN stays without one: a change replaces but does not add. With 1111
  // typed as the old PIN and 2222 remembered, replaced holds both, the typed one first.
  auto remembered = remembered_cie_pins_.find(pan);
  if (remembered != remembered_cie_pins_.end()) {
    was = std::move(remembered->second);
    remembered->second = new_pin.clone();
    notice.replaced.push_back(&was);
  }
  notify(notice);
}

void CardSession::block_auto_unlock(const std::string& pan) {
  // This does not stop a login already running. It changes what find_auto_unlock_token returns,
  // and with it the reason given by sign_availability, hence the notice.
  auto_unlock_blocked_pans_.insert(pan);
  notify(told(Notice::AVAILABILITY));
}

void CardSession::unblock_auto_unlock(const std::string& pan) {
  auto_unlock_blocked_pans_.erase(pan);
  notify(told(Notice::AVAILABILITY));
}

TokenPtr CardSession::find_auto_unlock_token(const SmartCard& smartcard) const {
  // The namespace is needed: inside the class the member of the same name hides the free function.
  return quervel::find_auto_unlock_token(smartcard.tokens(), remembered_cie_pins_, auto_unlock_blocked_pans_);
}

std::optional<Secret> CardSession::begin_auto_unlock(const TokenPtr& token) {
  std::optional<std::string> pan = token->cie_pan();
  if (!pan) return std::nullopt;
  auto remembered = remembered_cie_pins_.find(*pan);
  // An empty remembered PIN is refused as well. The running mark prevents a second login for the
  // same PAN, so each PIN handed out must be followed by end_auto_unlock with the same token and
  // PAN; otherwise later calls keep returning none.
  if (remembered == remembered_cie_pins_.end() || remembered->second.empty() || auto_unlock_pans_.count(*pan)) {
    return std::nullopt;
  }
  auto_unlock_pans_.insert(*pan);
  busy_tokens_.insert(token.get());
  notify(told(Notice::CARDS));
  notify(told(Notice::AVAILABILITY));
  return remembered->second.clone();
}

void CardSession::end_auto_unlock(const TokenPtr& token, const std::string& pan, const Secret& pin,
                                  const std::exception_ptr& raised) {
  // The marks go before any notice, so listeners no longer see the login as running.
  auto_unlock_pans_.erase(pan);
  busy_tokens_.erase(token.get());
  std::optional<p11::Error> detect = token->detect_error();
  // A raised error blocks the PAN too: the selection check would start the
  // same login again at once, and again after every failure.
  if (detect || raised) auto_unlock_blocked_pans_.insert(pan);
  // A PIN the card refused is forgotten (unless a login by hand replaced it
  // meanwhile): card removals unblock the PAN, and each later automatic
  // login would cost another of the card's tries.
  if ((detect && pin_refused(*detect)) || pin_refused(raised)) {
    auto it = remembered_cie_pins_.find(pan);
    // The comparison protects a newer PIN: if 1111 was refused while a login by hand stored 2222,
    // the stored one differs and stays.
    if (it != remembered_cie_pins_.end() && it->second.view() == pin.view()) remembered_cie_pins_.erase(it);
  }
  notify(told(Notice::CARDS));
  // After a successful login this finds the certificate, if the card now shows it, and makes it
  // available. After a failure the block set above keeps it from naming this PAN again.
  sync_selected_certificate_state();
}

// ---------------------------------------------------------------- busy tokens

void CardSession::set_busy(const Token& token, bool busy) {
  // The mark is a set entry, not a count: two calls with true are undone by one with false, and
  // automatic logins use the same set. Tokens are known by address, so the same object must be
  // passed to clear the mark.
  if (busy) {
    busy_tokens_.insert(&token);
  } else {
    busy_tokens_.erase(&token);
  }
  notify(told(Notice::CARDS));
}

}  // namespace quervel
