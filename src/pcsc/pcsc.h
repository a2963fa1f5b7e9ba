// Readers and cards seen through PC/SC (pcsc-lite).
//
// The reader monitor lists the readers every second on its own thread, which
// starts with the first observer and is stopped and joined when the last one
// goes. The card monitor (one per process) starts its thread when first
// used, waits for status changes, and reports added and removed cards one
// report after another; a newly added card observer is called at once, on
// the adding thread, with the cards seen so far.
//
// Observers are called on the monitor's thread (besides the card monitor's
// registration call). An observer that throws is reported on standard error
// and the monitor goes on. Once delete_observer returns, the observer is
// neither called nor being called (unless it removes itself from inside its
// own update), so an observer must not wait inside update for a thread that
// may be removing observers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pcsc {

// A card as the card monitor reports it.
struct Card {
  std::string reader;
  std::vector<std::uint8_t> atr;
  friend bool operator==(const Card&, const Card&) = default;
};

class ReaderObserver {
 public:
  virtual ~ReaderObserver() = default;
  virtual void update(const std::vector<std::string>& added, const std::vector<std::string>& removed) = 0;
};

class CardObserver {
 public:
  virtual ~CardObserver() = default;
  virtual void update(const std::vector<Card>& added, const std::vector<Card>& removed) = 0;
};

class ReaderMonitor {
 public:
  virtual ~ReaderMonitor() = default;
  // Starts the monitor's thread with the first observer; calls nothing here.
  // The thread lists the readers at once and reports them all as added.
  virtual void add_observer(ReaderObserver& observer) = 0;
  // Removing the last observer stops the thread and waits for it.
  virtual void delete_observer(ReaderObserver& observer) = 0;
};

class CardMonitor {
 public:
  virtual ~CardMonitor() = default;
  // Calls observer.update(cards seen so far, {}) at once, on this thread.
  // No report is lost or doubled between this call and the thread's next
  // one. When that call throws, the observer is not registered and the
  // error passes to the caller.
  virtual void add_observer(CardObserver& observer) = 0;
  // The monitor's thread keeps running.
  virtual void delete_observer(CardObserver& observer) = 0;
};

// A reader monitor over pcsc-lite (period 1 s, started on demand).
std::unique_ptr<ReaderMonitor> make_reader_monitor();
// The process's one card monitor over pcsc-lite; its thread starts on first
// use and is cancelled and joined when the process exits.
CardMonitor& card_monitor();
// The same monitor, created (and its thread started) by the first
// add_observer instead of by this call. The program gives it to its window,
// which registers once the window is built: the toolkit then starts in a
// process of one thread, where the C library's reads take no locks.
CardMonitor& card_monitor_on_first_use();

// ---------------------------------------------------------------------------
// The PC/SC calls beneath the monitors, so that tests can put a fake PC/SC
// service in place of pcsc-lite. Results are PC/SC codes (SCARD_S_SUCCESS,
// SCARD_E_TIMEOUT, ...), states the SCARD_STATE_* bits of <PCSC/pcsclite.h>.

struct ReaderState {
  std::string reader;
  // Bits 16 to 31 count the card events of the reader (pcsc-lite).
  std::uint32_t current_state = 0;
  std::uint32_t event_state = 0;
  std::vector<std::uint8_t> atr;
};

class Api {
 public:
  using Context = std::int64_t;
  virtual ~Api() = default;
  virtual long establish_context(Context& context) = 0;
  virtual long release_context(Context context) = 0;
  // Gives SCARD_E_NO_READERS_AVAILABLE when there are none.
  virtual long list_readers(Context context, std::vector<std::string>& readers) = 0;
  // Waits until a state differs from its current_state, then fills in
  // event_state and atr of every entry.
  virtual long get_status_change(Context context, std::uint32_t timeout_ms, std::vector<ReaderState>& states) = 0;
  // Ends a get_status_change waiting on the context (from another thread).
  virtual long cancel(Context context) = 0;
};

// pcsc-lite itself.
std::shared_ptr<Api> system_api();

// Reads the card in each reader pcsc-lite lists, in its order, by
// connecting to it (shared): `on_card` gets the card while the connection is
// open, `on_error` the reader and the error's text when it cannot be read
// (an empty reader, for one). A failure of the service itself throws
// std::runtime_error with its text.
void read_cards(const std::function<void(const Card&)>& on_card,
                const std::function<void(const std::string& reader, const std::string& error)>& on_error);

struct CardMonitorOptions {
  // The longest single wait for a status change. Short, because pcsc-lite's
  // client can lose a change when another context of the process refreshes
  // its shared cache of reader states at the same moment (the reader
  // monitor lists on its own thread): the next wait compares afresh.
  std::chrono::milliseconds wait_timeout{2000};
  // The pause before a new context is tried when the service is away.
  std::chrono::milliseconds retry_delay{1000};
};

// A reader monitor over the given calls, listing every period.
std::unique_ptr<ReaderMonitor> make_reader_monitor(std::shared_ptr<Api> api, std::chrono::milliseconds period);
// A card monitor of its own over the given calls; its thread starts here and
// is cancelled and joined when the monitor is destroyed.
std::unique_ptr<CardMonitor> make_card_monitor(std::shared_ptr<Api> api, const CardMonitorOptions& options = {});

}  // namespace pcsc
