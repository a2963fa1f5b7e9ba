// A card in a PC/SC reader seen through the PKCS#11 middleware: a snapshot
// built once, with all its PKCS#11 work done by the constructor.
//
// Ownership and threads: shared as SmartCardPtr and never changed after
// construction (its tokens keep their own state, see token.h). It may be
// built on any thread (the card monitor's or the Tk thread) and read on any.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pcsc/pcsc.h"

namespace quervel {

class Middleware;
class Token;

class SmartCard : public pcsc::Card {
 public:
  // Takes the shared middleware (loading it on first use) and lists the
  // reader's tokens; throws what that throws (PKCS#11 errors among them).
  SmartCard(std::string reader_name, std::vector<std::uint8_t> card_atr);
  static std::shared_ptr<const SmartCard> from_card(const pcsc::Card& card);
  // A card whose tokens are given, without a middleware and without any
  // PKCS#11 work (the card session's tests).
  static std::shared_ptr<const SmartCard> with_tokens(std::string reader_name, std::vector<std::uint8_t> card_atr,
                                                      std::vector<std::shared_ptr<Token>> tokens);

  const std::shared_ptr<Middleware>& middleware() const { return middleware_; }
  // The tokens listed at construction; the same list on every call.
  const std::vector<std::shared_ptr<Token>>& tokens() const { return tokens_; }
  // The first token's card type, or "Unknown".
  const std::string& card_type() const { return card_type_; }
  // The middleware's info as read when the card was built ("" when the
  // module could not tell), so that showing it calls nothing in the module.
  const std::string& middleware_info() const { return middleware_info_; }

  // "<ATR> / <reader> / <middleware> [<card type>] (<middleware info>)".
  std::string to_string() const;

 private:
  struct Given {};
  SmartCard(Given, std::string reader_name, std::vector<std::uint8_t> card_atr,
            std::vector<std::shared_ptr<Token>> tokens);

  std::shared_ptr<Middleware> middleware_;
  std::vector<std::shared_ptr<Token>> tokens_;
  std::string card_type_;
  std::string middleware_info_;
};

using SmartCardPtr = std::shared_ptr<const SmartCard>;

// The cards present, read through PC/SC without the card monitor. A PC/SC
// error for one reader prints "<reader>: <error>" and moves on.
std::vector<SmartCardPtr> get_cards();

}  // namespace quervel
