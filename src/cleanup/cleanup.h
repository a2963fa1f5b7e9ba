// Temporary files and folders that must not outlive a process ended by a
// signal: a signing run's named temporary output, the window's private
// folder of extracted content. Each is registered by its path while it
// exists; on SIGTERM, SIGINT or SIGHUP the handler removes what is
// registered and the process then ends by that signal, as it would have
// without the handler (its exit status says so).
//
// The handler only removes paths prepared beforehand: it reads them from
// storage that is never freed, with atomic flags, and calls nothing but
// unlink, rmdir and raise, which are safe in a signal handler.
#pragma once

#include <filesystem>

namespace cleanup {

namespace detail {
struct Slot;
}

// Installs the handler for SIGTERM, SIGINT and SIGHUP, except for a signal
// the process was started ignoring (nohup). Later calls do nothing.
void remove_on_signals();

// Removes what is registered now, as the handler does, without ending the
// process: for a process about to end without waiting for the threads that
// registered them (a worker left inside a call that never returns). The
// registrations stay; their owners forget them as usual.
void remove_now();

enum class Kind { FILE, FOLDER };

// A path removed on those signals while the object lives; its destructor
// only forgets it (the owner removes the path in the ordinary way).
// Folders are removed after the files, the deepest first, and only when
// empty by then: register what is inside a folder too.
class OnSignal {
 public:
  OnSignal() = default;
  OnSignal(const std::filesystem::path& path, Kind kind);
  ~OnSignal();
  OnSignal(OnSignal&& other) noexcept;
  OnSignal& operator=(OnSignal&& other) noexcept;
  OnSignal(const OnSignal&) = delete;
  OnSignal& operator=(const OnSignal&) = delete;

  // Forgets the path now.
  void release();

 private:
  detail::Slot* slot_ = nullptr;  // none when the path could not be registered
};

}  // namespace cleanup
