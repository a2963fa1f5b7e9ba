#include "cleanup/cleanup.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace cleanup {
namespace detail {

// One registered path. Slots are never freed: the handler may walk them at
// any moment, on any thread. A slot whose path was released is reused.
struct Slot {
  enum : int { FREE, WRITING, READY, CLAIMED };
  std::atomic<int> state{FREE};
  Kind kind = Kind::FILE;
  char path[PATH_MAX] = {};
  Slot* next = nullptr;  // set before the slot is published, never changed
};

}  // namespace detail

namespace {

using detail::Slot;

std::atomic<Slot*> g_slots{nullptr};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<Slot*>::is_always_lock_free,
              "the handler reads the slots without locks");

Slot* take_slot() {
  for (Slot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    int free = Slot::FREE;
    if (s->state.compare_exchange_strong(free, Slot::WRITING)) return s;
  }
  auto* s = new Slot;  // NOLINT(cppcoreguidelines-owning-memory): kept for the life of the process
  s->state.store(Slot::WRITING);
  Slot* head = g_slots.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!g_slots.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
  return s;
}

// Removes what is registered: the files, then the folders once empty. A
// slot removed stays claimed when `keep_claimed` (the process ends next and
// its owner must not reuse it meanwhile), else it is ready again.
void remove_registered(bool keep_claimed) {
  Slot* first = g_slots.load(std::memory_order_acquire);
  for (Slot* s = first; s; s = s->next) {
    int ready = Slot::READY;
    if (s->kind != Kind::FILE || !s->state.compare_exchange_strong(ready, Slot::CLAIMED)) continue;
    ::unlink(s->path);
    if (!keep_claimed) s->state.store(Slot::READY, std::memory_order_release);
  }
  // Folders once empty: a pass for each level of nesting at most.
  for (bool progress = true; progress;) {
    progress = false;
    for (Slot* s = first; s; s = s->next) {
      int ready = Slot::READY;
      if (s->kind != Kind::FOLDER || !s->state.compare_exchange_strong(ready, Slot::CLAIMED)) continue;
      bool removed = ::rmdir(s->path) == 0;
      progress = progress || removed;
      if (!removed || !keep_claimed) s->state.store(Slot::READY, std::memory_order_release);
    }
  }
}

// Removes what is registered, then lets the signal end the process: the
// handler was reset to the default action as it was entered (SA_RESETHAND),
// and the signal raised again is delivered once the handler returns.
extern "C" void on_signal(int sig) {
  int saved = errno;
  remove_registered(true);
  errno = saved;
  ::raise(sig);
}

}  // namespace

void remove_on_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, sig);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction before {};
      if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;  // started ignoring it
      sigaction(sig, &action, nullptr);
    }
  });
}

void remove_now() { remove_registered(false); }

OnSignal::OnSignal(const std::filesystem::path& path, Kind kind) {
  const std::string& text = path.native();
  // A path too long to keep is not removed on a signal; the owner still
  // removes it in the ordinary way.
  if (text.empty() || text.size() >= sizeof(Slot::path)) return;
  Slot* s = take_slot();
  std::memcpy(s->path, text.c_str(), text.size() + 1);
  s->kind = kind;
  s->state.store(Slot::READY, std::memory_order_release);
  slot_ = s;
}

OnSignal::~OnSignal() { release(); }

OnSignal::OnSignal(OnSignal&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }

OnSignal& OnSignal::operator=(OnSignal&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    other.slot_ = nullptr;
  }
  return *this;
}

void OnSignal::release() {
  if (!slot_) return;
  // A handler removing it now is about to end the process: wait for that.
  for (int ready = Slot::READY; !slot_->state.compare_exchange_weak(ready, Slot::WRITING); ready = Slot::READY) {
    std::this_thread::yield();
  }
  slot_->state.store(Slot::FREE, std::memory_order_release);
  slot_ = nullptr;
}

}  // namespace cleanup
