/*
 * Keeps readers, cards and contexts in memory behind one mutex and answers the PC/SC calls from
 * them. A change made by a test raises a counter, then wakes the waiting threads through the
 * shared condition variable; each wait then compares the states its caller knew with the present
 * ones. Counters sit in the upper 16 bits of a state, so a change shows even when the card looks
 * the same as before. Methods ending in _locked expect the caller to hold the mutex.
 */
#include "support/fake_pcsc.h"

#include <PCSC/winscard.h>

#include <algorithm>
#include <chrono>

namespace testing_support {

namespace {
// Not a reader: a state entry with this name asks about changes to the list of readers.
constexpr const char* kPnp = "\\\\?PnP?\\Notification";
}

void FakePcsc::add_reader(const std::string& reader) {
  std::lock_guard lock(mutex_);
  readers_.push_back(Reader{reader, false, {}, 0});
  ++reader_changes_;
  changed_locked();
}

void FakePcsc::remove_reader(const std::string& reader) {
  std::lock_guard lock(mutex_);
  // An unknown name erases nothing, yet still counts as a change and wakes the waits.
  std::erase_if(readers_, [&](const Reader& r) { return r.name == reader; });
  ++reader_changes_;
  changed_locked();
}

void FakePcsc::insert(const std::string& reader, const std::vector<std::uint8_t>& atr) {
  std::lock_guard lock(mutex_);
  Reader* r = find_locked(reader);
  r->present = true;
  r->atr = atr;
  ++r->events;
  changed_locked();
}

void FakePcsc::remove(const std::string& reader) {
  std::lock_guard lock(mutex_);
  Reader* r = find_locked(reader);
  r->present = false;
  r->atr.clear();
  ++r->events;
  changed_locked();
}

void FakePcsc::reinsert(const std::string& reader) {
  std::lock_guard lock(mutex_);
  // One event for the removal and one for the insertion. The present flag and ATR stay, so only
  // the counter tells: 1 becomes 3, and the state goes from 0x10020 to 0x30020.
  find_locked(reader)->events += 2;
  changed_locked();
}

void FakePcsc::stop_service() {
  std::lock_guard lock(mutex_);
  up_ = false;
  for (Reader& r : readers_) {
    if (r.present) {
      r.present = false;
      r.atr.clear();
      ++r.events;
    }
  }
  changed_locked();
}

void FakePcsc::start_service() {
  std::lock_guard lock(mutex_);
  up_ = true;
  // Contexts remember the generation they were made in. One from generation 0 fails from here on,
  // even though the service is up again.
  ++generation_;
  changed_locked();
}

std::vector<pcsc::Card> FakePcsc::cards() {
  std::lock_guard lock(mutex_);
  std::vector<pcsc::Card> cards;
  for (const Reader& r : readers_) {
    if (r.present && !r.atr.empty()) cards.push_back(pcsc::Card{r.name, r.atr});
  }
  return cards;
}

int FakePcsc::contexts_established() {
  std::lock_guard lock(mutex_);
  // Released sessions stay in the map, so its size counts every context ever made.
  return static_cast<int>(sessions_.size());
}

int FakePcsc::contexts_open() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(sessions_.begin(), sessions_.end(),
                                        [](const auto& s) { return !s.second.released; }));
}

bool FakePcsc::context_shared() {
  std::lock_guard lock(mutex_);
  return shared_;
}

bool FakePcsc::waiting() {
  std::lock_guard lock(mutex_);
  return std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return s.second.waiting; });
}

long FakePcsc::establish_context(Context& context) {
  std::lock_guard lock(mutex_);
  if (!up_) return SCARD_E_NO_SERVICE;
  context = next_++;
  sessions_[context].generation = generation_;
  return SCARD_S_SUCCESS;
}

long FakePcsc::release_context(Context context) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(context);
  if (it == sessions_.end() || it->second.released) return SCARD_E_INVALID_HANDLE;
  // Marked, not erased: a second release is then refused, and handles are not reused because next_
  // only grows.
  it->second.released = true;
  return SCARD_S_SUCCESS;
}

long FakePcsc::check_locked(Context context) {
  auto it = sessions_.find(context);
  if (it == sessions_.end() || it->second.released) return SCARD_E_INVALID_HANDLE;
  Session& s = it->second;
  // A default id means that no thread has used the context yet; the first one to list or wait
  // becomes its user. Establishing, releasing and cancelling do not count as use.
  if (s.user == std::thread::id()) {
    s.user = std::this_thread::get_id();
  } else if (s.user != std::this_thread::get_id()) {
    shared_ = true;
  }
  if (!up_) return SCARD_E_NO_SERVICE;
  // A context from before a restart stays broken.
  if (s.generation != generation_) return SCARD_F_COMM_ERROR;
  return SCARD_S_SUCCESS;
}

long FakePcsc::list_readers(Context context, std::vector<std::string>& readers) {
  std::lock_guard lock(mutex_);
  readers.clear();
  if (long rc = check_locked(context)) return rc;
  if (readers_.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  for (const Reader& r : readers_) readers.push_back(r.name);
  return SCARD_S_SUCCESS;
}

FakePcsc::Reader* FakePcsc::find_locked(const std::string& name) {
  for (Reader& r : readers_) {
    if (r.name == name) return &r;
  }
  throw std::logic_error("no reader " + name);
}

// A reader with its second event and a card inserted gives 0x20020. A caller that knew 0x10010
// gets 0x20022, with the changed bit, and true.
bool FakePcsc::look_locked(std::vector<pcsc::ReaderState>& states) {
  bool differs = false;
  for (pcsc::ReaderState& s : states) {
    std::uint32_t state;
    s.atr.clear();
    if (s.reader == kPnp) {
      state = reader_changes_ << 16;
    } else if (auto it = std::find_if(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.name == s.reader; });
               it == readers_.end()) {
      // Reached when the reader goes away during a wait, since names are checked only before it.
      state = SCARD_STATE_UNKNOWN;
    } else {
      state = (it->events << 16) | (it->present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY);
      if (it->present) s.atr = it->atr;
    }
    // The changed bit is not part of the comparison, so a caller that hands back event_state as
    // current_state has to clear it first, or the next wait returns at once.
    if (state != s.current_state) {
      state |= SCARD_STATE_CHANGED;
      differs = true;
    }
    s.event_state = state;
  }
  return differs;
}

long FakePcsc::get_status_change(Context context, std::uint32_t timeout_ms, std::vector<pcsc::ReaderState>& states) {
  std::unique_lock lock(mutex_);
  if (long rc = check_locked(context)) return rc;
  for (const pcsc::ReaderState& s : states) {
    if (s.reader != kPnp && !std::any_of(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.name == s.reader; })) {
      return SCARD_E_UNKNOWN_READER;
    }
  }
  // The reference outlives the unlocked waits below: map entries do not move and are not erased.
  Session& session = sessions_[context];
  session.waiting = true;
  session.cancelled = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  long rc = SCARD_S_SUCCESS;
  // The first look comes before any waiting, so a change missed between two calls returns at once,
  // and a timeout of 0 still fills in the states. The deadline is fixed above, so wake-ups meant
  // for others do not extend it.
  for (;;) {
    if (session.cancelled) {
      rc = SCARD_E_CANCELLED;
      break;
    }
    if (!up_ || session.generation != generation_) {
      rc = SCARD_F_COMM_ERROR;
      break;
    }
    if (look_locked(states)) break;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      rc = SCARD_E_TIMEOUT;
      break;
    }
  }
  session.waiting = false;
  session.cancelled = false;
  return rc;
}

long FakePcsc::cancel(Context context) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(context);
  if (it == sessions_.end() || it->second.released) return SCARD_E_INVALID_HANDLE;
  // Like pcsc-lite: only a wait in progress is cancelled.
  if (it->second.waiting) {
    it->second.cancelled = true;
    // Wakes every waiter, as they share one condition variable; those without the flag look again
    // and go on waiting.
    cv_.notify_all();
  }
  return SCARD_S_SUCCESS;
}

void FakePcsc::changed_locked() { cv_.notify_all(); }

}  // namespace testing_support
