// The PC/SC calls of the monitors, made through pcsc-lite.
#include <PCSC/winscard.h>

#include <cstring>
#include <stdexcept>

#include "pcsc/pcsc.h"

namespace pcsc {
namespace {

// Holds no state: the context comes in as an argument and failures go back as PC/SC codes, not
// exceptions. That is why system_api can share one instance while read_cards makes its own on the
// stack.
class SystemApi final : public Api {
 public:
  long establish_context(Context& context) override {
    SCARDCONTEXT handle = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &handle);
    // Written even on failure, so the caller must test the code before using the context.
    context = static_cast<Context>(handle);
    return rc;
  }

  long release_context(Context context) override { return SCardReleaseContext(static_cast<SCARDCONTEXT>(context)); }

  long list_readers(Context context, std::vector<std::string>& readers) override {
    // Cleared first, so a failed call leaves no names from an earlier one.
    readers.clear();
    // The list may grow between the size query and the listing: ask again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      DWORD size = 0;
      LONG rc = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &size);
      if (rc != SCARD_S_SUCCESS) return rc;
      // One zeroed byte more than asked for: the buffer is never empty, and the walk below meets a
      // NUL even if the last name came without one. "A" and "B" arrive as A, NUL, B, NUL, NUL: p
      // stops at 0 and 2, then ends on the empty name at 4.
      std::vector<char> buffer(size + 1, '\0');
      rc = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, buffer.data(), &size);
      if (rc == SCARD_E_INSUFFICIENT_BUFFER) continue;
      if (rc != SCARD_S_SUCCESS) return rc;
      // A multi-string: names ended by NUL, the list by an empty name.
      for (const char* p = buffer.data(); p < buffer.data() + size && *p; p += std::strlen(p) + 1) {
        readers.emplace_back(p);
      }
      return SCARD_S_SUCCESS;
    }
    return SCARD_E_INSUFFICIENT_BUFFER;
  }

  long get_status_change(Context context, std::uint32_t timeout_ms, std::vector<ReaderState>& states) override {
    std::vector<SCARD_READERSTATE> raw(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
      std::memset(&raw[i], 0, sizeof raw[i]);
      // Borrows the string inside `states`, which must not change until the call returns.
      raw[i].szReader = states[i].reader.c_str();
      raw[i].dwCurrentState = states[i].current_state;
    }
    LONG rc = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), timeout_ms, raw.data(),
                                   static_cast<DWORD>(raw.size()));
    // Copied back whatever the result, a timeout included.
    for (std::size_t i = 0; i < states.size(); ++i) {
      states[i].event_state = static_cast<std::uint32_t>(raw[i].dwEventState);
      // A length beyond the array counts as no ATR, so the copy stays inside rgbAtr.
      std::size_t n = raw[i].cbAtr <= MAX_ATR_SIZE ? raw[i].cbAtr : 0;
      states[i].atr.assign(raw[i].rgbAtr, raw[i].rgbAtr + n);
    }
    return rc;
  }

  // Meant for another thread: it makes a get_status_change blocked on this context return.
  long cancel(Context context) override { return SCardCancel(static_cast<SCARDCONTEXT>(context)); }
};

}  // namespace

std::shared_ptr<Api> system_api() {
  static const std::shared_ptr<Api> api = std::make_shared<SystemApi>();
  return api;
}

// A failure of the context or the listing throws, while one reader's failure goes to on_error and
// the loop goes on. Having no readers at all is no error: neither callback runs.
void read_cards(const std::function<void(const Card&)>& on_card,
                const std::function<void(const std::string& reader, const std::string& error)>& on_error) {
  SystemApi api;
  Api::Context context = 0;
  LONG rc = api.establish_context(context);
  if (rc != SCARD_S_SUCCESS) throw std::runtime_error(pcsc_stringify_error(rc));
  // Declared before the loop, so the context outlives each card handle, also when a callback
  // throws.
  struct Release {
    SystemApi& api;
    Api::Context context;
    ~Release() { api.release_context(context); }
  } release{api, context};
  std::vector<std::string> readers;
  rc = api.list_readers(context, readers);
  if (rc == SCARD_E_NO_READERS_AVAILABLE) return;
  if (rc != SCARD_S_SUCCESS) throw std::runtime_error(pcsc_stringify_error(rc));
  for (const std::string& reader : readers) {
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    rc = SCardConnect(static_cast<SCARDCONTEXT>(context), reader.c_str(), SCARD_SHARE_SHARED,
                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol);
    if (rc != SCARD_S_SUCCESS) {
      on_error(reader, pcsc_stringify_error(rc));
      continue;
    }
    // Runs at the end of each pass, on `continue` too. The card is left as it is, not reset, since
    // others may share it.
    struct Disconnect {
      SCARDHANDLE handle;
      ~Disconnect() { SCardDisconnect(handle, SCARD_LEAVE_CARD); }
    } disconnect{handle};
    Card card{reader, std::vector<std::uint8_t>(MAX_ATR_SIZE)};
    DWORD atr_len = static_cast<DWORD>(card.atr.size());
    DWORD state = 0, name_len = 0;
    rc = SCardStatus(handle, nullptr, &name_len, &state, &protocol, card.atr.data(), &atr_len);
    if (rc != SCARD_S_SUCCESS) {
      on_error(reader, pcsc_stringify_error(rc));
      continue;
    }
    // The buffer had room for the longest ATR; SCardStatus put the real length in atr_len.
    card.atr.resize(atr_len);
    on_card(card);
  }
}

}  // namespace pcsc
