/*
 * Builds the picture of a card from its reader name and ATR, asking the shared middleware for the
 * tokens in that reader. get_cards drives this for the readers PC/SC reports, going through
 * from_card and the public constructor. with_tokens takes the other path: it accepts finished
 * tokens and leaves the middleware null, which to_string has to allow for.
 */
#include "quervel/smartcard.h"

#include <cstdio>

#include "log/log.h"
#include "quervel/middleware.h"
#include "quervel/token.h"

namespace quervel {
namespace {

constexpr std::string_view kLogger = "quervel.smartcard";

}  // namespace

SmartCard::SmartCard(std::string reader_name, std::vector<std::uint8_t> card_atr)
    : pcsc::Card{std::move(reader_name), std::move(card_atr)} {
  middleware_ = Middleware::shared();
  // The base class now owns the name; the parameter was moved from and must not be read here.
  tokens_ = middleware_->get_tokens(this->reader);
  card_type_ = tokens_.empty() ? "Unknown" : tokens_.front()->card_type();
  // A PKCS#11 error here costs just the description, which stays empty; an error while listing the
  // tokens above ends the construction.
  try {
    middleware_info_ = middleware_->info();
  } catch (const p11::Error& e) {
    qlog::debug(kLogger, std::string("The middleware cannot describe itself: ") + e.what());
  }
  if (qlog::enabled(kLogger, qlog::Level::DEBUG)) {
    qlog::debug(kLogger, "Card in '" + this->reader + "' (ATR " + atr_to_string(atr) + "): " +
                             std::to_string(tokens_.size()) + " token(s), card type " + card_type_);
  }
}

std::shared_ptr<const SmartCard> SmartCard::from_card(const pcsc::Card& card) {
  return std::make_shared<const SmartCard>(card.reader, card.atr);
}

SmartCard::SmartCard(Given, std::string reader_name, std::vector<std::uint8_t> card_atr,
                     std::vector<std::shared_ptr<Token>> tokens)
    : pcsc::Card{std::move(reader_name), std::move(card_atr)}, tokens_(std::move(tokens)) {
  card_type_ = tokens_.empty() ? "Unknown" : tokens_.front()->card_type();
}

std::shared_ptr<const SmartCard> SmartCard::with_tokens(std::string reader_name, std::vector<std::uint8_t> card_atr,
                                                        std::vector<std::shared_ptr<Token>> tokens) {
  // The tagged constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const SmartCard>(
      new SmartCard(Given{}, std::move(reader_name), std::move(card_atr), std::move(tokens)));
}

std::string SmartCard::to_string() const {
  // Without a middleware a dash takes the place of its name and the bracketed information is left
  // out.
  if (!middleware_) return atr_to_string(atr) + " / " + reader + " / - [" + card_type_ + "]";
  return atr_to_string(atr) + " / " + reader + " / " + middleware_->name() + " [" + card_type_ + "] (" +
         middleware_->info() + ")";
}

std::vector<SmartCardPtr> get_cards() {
  std::vector<SmartCardPtr> out;
  pcsc::read_cards([&](const pcsc::Card& card) { out.push_back(SmartCard::from_card(card)); },
                   [](const std::string& reader, const std::string& error) {
                     std::printf("%s: %s\n", reader.c_str(), error.c_str());
                   });
  return out;
}

}  // namespace quervel
