// The card monitor: one thread that waits for reader status changes and
// reports the cards that came and went.
#include <PCSC/winscard.h>

#include <map>
#include <optional>
#include <thread>

#include "pcsc/monitor_common.h"
#include "pcsc/pcsc.h"
#include "text/ascii.h"

namespace pcsc {
namespace {

// Also wakes the wait when readers are plugged in or out.
constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";
// Bits 16 to 31 of a reader's state count its card events.
constexpr std::uint32_t kEventCountMask = 0xFFFF0000u;

class CardMonitorImpl final : public CardMonitor {
 public:
  CardMonitorImpl(std::shared_ptr<Api> api, const CardMonitorOptions& options)
      : api_(std::move(api)), options_(options), thread_([this] { run(); }) {}

  ~CardMonitorImpl() override { stop(); }

  void add_observer(CardObserver& observer) override {
    // Under the delivery lock the thread can neither change the cards seen
    // nor report them, so the new observer's view starts exactly here.
    std::lock_guard lock(observers_.delivery());
    if (!observers_.add(observer)) return;
    const std::vector<Card> cards = seen_;
    try {
      observer.update(cards, {});
    } catch (...) {
      observers_.remove(observer);
      throw;
    }
  }

  void delete_observer(CardObserver& observer) override { observers_.remove(observer); }

 private:
  // Cancels the thread's wait until the thread has ended.
  void stop() {
    std::unique_lock lock(stop_.mutex());
    stop_.request_locked();
    while (!finished_) {
      // A cancel can land just before the wait begins: repeat it.
      if (context_) api_->cancel(*context_);
      stop_.cv().wait_for(lock, std::chrono::milliseconds(20), [this] { return finished_; });
    }
    lock.unlock();
    thread_.join();
  }
  bool stopping() { return stop_.requested(); }
  bool pause(std::chrono::milliseconds duration) { return stop_.pause(duration); }

  bool open_context() {
    Api::Context opened = 0;
    long rc = api_->establish_context(opened);
    if (rc != SCARD_S_SUCCESS) {
      failures_.failed("SCardEstablishContext", rc);
      return false;
    }
    std::lock_guard lock(stop_.mutex());
    context_ = opened;
    return true;
  }
  void close_context() {
    std::optional<Api::Context> context;
    {
      std::lock_guard lock(stop_.mutex());
      context.swap(context_);
    }
    if (context) api_->release_context(*context);
  }

  void run() {
    // The last state seen of each reader and of the plug-and-play entry;
    // a reader not in the map is asked for its state at once.
    std::map<std::string, std::uint32_t> last_state;
    std::uint32_t pnp_state = 0;
    int failed_in_a_row = 0;
    int unknown_in_a_row = 0;
    while (!stopping()) {
      if (!context_) {
        if (!open_context()) {
          report({}, {});  // no service, no cards
          if (!pause(options_.retry_delay)) break;
          continue;
        }
        last_state.clear();
      }
      const Api::Context context = *context_;  // only this thread changes it

      std::vector<std::string> readers;
      long rc = api_->list_readers(context, readers);
      if (rc == SCARD_E_NO_READERS_AVAILABLE) {
        readers.clear();
        rc = SCARD_S_SUCCESS;
      }
      if (rc != SCARD_S_SUCCESS) {
        if (!failed(rc, "SCardListReaders", failed_in_a_row)) break;
        continue;
      }

      std::vector<ReaderState> states;
      for (const auto& reader : readers) {
        ReaderState state;
        state.reader = reader;
        auto it = last_state.find(reader);
        state.current_state = it == last_state.end() ? SCARD_STATE_UNAWARE : it->second;
        states.push_back(std::move(state));
      }
      ReaderState pnp;
      pnp.reader = kPnpReader;
      pnp.current_state = pnp_state;
      states.push_back(std::move(pnp));

      rc = api_->get_status_change(context, static_cast<std::uint32_t>(options_.wait_timeout.count()), states);
      if (rc == SCARD_E_TIMEOUT || rc == SCARD_E_CANCELLED) continue;
      if (rc == SCARD_E_UNKNOWN_READER) {
        // A reader went away after the listing: list again, but do not spin.
        if (++unknown_in_a_row > 1 && !pause(std::chrono::milliseconds(100))) break;
        continue;
      }
      unknown_in_a_row = 0;
      if (rc != SCARD_S_SUCCESS) {
        if (!failed(rc, "SCardGetStatusChange", failed_in_a_row)) break;
        continue;
      }
      failed_in_a_row = 0;
      failures_.succeeded();

      bool changed = false;
      std::map<std::string, std::uint32_t> next_state;
      std::vector<Card> present;
      std::vector<std::string> cycled;  // card removed and put back since the last look
      for (std::size_t i = 0; i + 1 < states.size(); ++i) {
        const ReaderState& s = states[i];
        const std::uint32_t state = s.event_state & ~static_cast<std::uint32_t>(SCARD_STATE_CHANGED);
        changed = changed || state != s.current_state;
        if (state & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE)) continue;  // gone: ask afresh
        next_state[s.reader] = state;
        // A card without an ATR (mute, or not yet answered) is no card.
        if (!(state & SCARD_STATE_PRESENT) || s.atr.empty()) continue;
        present.push_back(Card{s.reader, s.atr});
        if ((s.current_state & SCARD_STATE_PRESENT) &&
            (s.current_state & kEventCountMask) != (state & kEventCountMask)) {
          cycled.push_back(s.reader);
        }
      }
      const std::uint32_t next_pnp = states.back().event_state & ~static_cast<std::uint32_t>(SCARD_STATE_CHANGED);
      changed = changed || next_pnp != pnp_state;
      pnp_state = next_pnp;
      last_state = std::move(next_state);
      report(present, cycled);
      // A service that says "changed" while nothing did must not spin us.
      if (!changed && !pause(std::chrono::milliseconds(100))) break;
    }
    close_context();
    std::lock_guard lock(stop_.mutex());
    finished_ = true;
    stop_.cv().notify_all();
  }

  // Handles a failed call; false when the thread must end.
  bool failed(long rc, std::string_view call, int& failed_in_a_row) {
    failures_.failed(call, rc);
    close_context();
    if (detail::context_lost(rc)) report({}, {});  // the service went away with its cards
    // A fresh context at once after the first failure, then slower.
    if (++failed_in_a_row > 1) return pause(options_.retry_delay);
    return !stopping();
  }

  // Reports the difference between the cards seen and the cards present
  // now; the cards of the cycled readers went away and came back.
  void report(const std::vector<Card>& present, const std::vector<std::string>& cycled) {
    std::lock_guard lock(observers_.delivery());
    auto contains = [](const auto& list, const auto& item) {
      return std::find(list.begin(), list.end(), item) != list.end();
    };
    std::vector<Card> added, removed;
    for (const Card& card : seen_) {
      if (!contains(present, card) || contains(cycled, card.reader)) removed.push_back(card);
    }
    for (const Card& card : present) {
      if (!contains(seen_, card) || contains(cycled, card.reader)) added.push_back(card);
    }
    if (added.empty() && removed.empty()) return;
    if (qlog::enabled(detail::kLogger, qlog::Level::DEBUG)) {
      for (const Card& card : removed) qlog::debug(detail::kLogger, "Card removed from '" + card.reader + "'");
      for (const Card& card : added) {
        qlog::debug(detail::kLogger,
                    "Card in '" + card.reader + "', ATR " + text::hex(card.atr, text::HexCase::UPPER, " "));
      }
    }
    seen_ = present;
    observers_.notify("card monitor", added, removed);
  }

  std::shared_ptr<Api> api_;
  const CardMonitorOptions options_;
  detail::FailureLog failures_;  // the thread's own
  detail::StopSignal stop_;
  // Under stop_.mutex(): the thread's end, and the context it may be
  // waiting on (for cancel).
  bool finished_ = false;
  std::optional<Api::Context> context_;
  // Under the delivery lock: the cards reported so far.
  std::vector<Card> seen_;
  detail::ObserverList<CardObserver> observers_;
  std::thread thread_;  // last: starts once everything else exists
};

}  // namespace

std::unique_ptr<CardMonitor> make_card_monitor(std::shared_ptr<Api> api, const CardMonitorOptions& options) {
  return std::make_unique<CardMonitorImpl>(std::move(api), options);
}

CardMonitor& card_monitor() {
  // Destroyed at exit: its destructor cancels the wait and joins the thread.
  static CardMonitorImpl monitor(system_api(), CardMonitorOptions{});
  return monitor;
}

namespace {

class CardMonitorOnFirstUse final : public CardMonitor {
 public:
  void add_observer(CardObserver& observer) override { card_monitor().add_observer(observer); }
  void delete_observer(CardObserver& observer) override { card_monitor().delete_observer(observer); }
};

}  // namespace

CardMonitor& card_monitor_on_first_use() {
  static CardMonitorOnFirstUse monitor;
  return monitor;
}

}  // namespace pcsc
