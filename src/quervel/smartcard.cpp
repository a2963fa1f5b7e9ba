#include "quervel/smartcard.h"

#include <PCSC/winscard.h>

#include <cstdio>
#include <stdexcept>

#include "quervel/middleware.h"
#include "quervel/token.h"

namespace quervel {

SmartCard::SmartCard(std::string reader, std::vector<std::uint8_t> atr)
    : pcsc::Card{std::move(reader), std::move(atr)} {
  middleware_ = Middleware::shared();
  tokens_ = middleware_->get_tokens(this->reader);
  card_type_ = tokens_.empty() ? "Unknown" : tokens_.front()->card_type();
}

std::shared_ptr<const SmartCard> SmartCard::from_card(const pcsc::Card& card) {
  return std::make_shared<const SmartCard>(card.reader, card.atr);
}

std::string SmartCard::to_string() const {
  return atr_to_string(atr) + " / " + reader + " / " + middleware_->name() + " [" + card_type_ + "] (" +
         middleware_->info() + ")";
}

namespace {

struct Context {
  SCARDCONTEXT handle = 0;
  ~Context() {
    if (handle) SCardReleaseContext(handle);
  }
};

struct Connection {
  SCARDHANDLE handle = 0;
  ~Connection() {
    if (handle) SCardDisconnect(handle, SCARD_LEAVE_CARD);
  }
};

}  // namespace

std::vector<SmartCardPtr> get_cards() {
  std::vector<SmartCardPtr> out;
  Context ctx;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx.handle);
  if (rv != SCARD_S_SUCCESS) throw std::runtime_error(pcsc_stringify_error(rv));
  DWORD len = 0;
  rv = SCardListReaders(ctx.handle, nullptr, nullptr, &len);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) return out;
  if (rv != SCARD_S_SUCCESS) throw std::runtime_error(pcsc_stringify_error(rv));
  std::string names(len, '\0');
  rv = SCardListReaders(ctx.handle, nullptr, names.data(), &len);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) return out;
  if (rv != SCARD_S_SUCCESS) throw std::runtime_error(pcsc_stringify_error(rv));
  for (std::size_t pos = 0; pos < names.size() && names[pos];) {
    std::string reader(names.c_str() + pos);
    pos += reader.size() + 1;
    Connection card;
    DWORD protocol = 0;
    rv = SCardConnect(ctx.handle, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                      &card.handle, &protocol);
    std::vector<std::uint8_t> atr(MAX_ATR_SIZE);
    DWORD atr_len = atr.size();
    if (rv == SCARD_S_SUCCESS) {
      DWORD state = 0, proto = 0, name_len = 0;
      rv = SCardStatus(card.handle, nullptr, &name_len, &state, &proto, atr.data(), &atr_len);
    }
    if (rv != SCARD_S_SUCCESS) {
      std::printf("%s: %s\n", reader.c_str(), pcsc_stringify_error(rv));
      continue;
    }
    atr.resize(atr_len);
    out.push_back(std::make_shared<const SmartCard>(reader, atr));
  }
  return out;
}

}  // namespace quervel
