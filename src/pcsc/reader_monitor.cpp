// The reader monitor: lists the readers every period on a thread of its own
// while it has observers.
#include <PCSC/winscard.h>

#include <thread>

#include "pcsc/monitor_common.h"
#include "pcsc/pcsc.h"

namespace pcsc {
namespace {

class ReaderMonitorImpl;
// The monitor whose thread this is, so that calls an observer makes from
// inside its update neither wait for that thread nor join it.
thread_local const ReaderMonitorImpl* t_running_monitor = nullptr;

class ReaderMonitorImpl final : public ReaderMonitor {
 public:
  ReaderMonitorImpl(std::shared_ptr<Api> api, std::chrono::milliseconds period)
      : api_(std::move(api)), period_(period) {}

  ~ReaderMonitorImpl() override {
    std::lock_guard lock(control_);
    stop_thread();
  }

  void add_observer(ReaderObserver& observer) override {
    if (t_running_monitor == this) {
      observers_.add(observer);  // the thread runs: it is the caller
      return;
    }
    std::lock_guard lock(control_);
    // A thread asked to stop from inside a report is ending: start anew.
    if (observers_.add(observer) && (!running_ || stop_.requested())) start_thread();
  }

  void delete_observer(ReaderObserver& observer) override {
    if (t_running_monitor == this) {
      // The thread ends after this report; a later start joins it.
      if (observers_.remove(observer)) stop_.request();
      return;
    }
    std::lock_guard lock(control_);
    if (observers_.remove(observer) && running_) stop_thread();
  }

 private:
  // Both under control_.
  void start_thread() {
    if (thread_.joinable()) thread_.join();  // stopped from inside a report
    stop_.reset();
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  void stop_thread() {
    stop_.request();
    if (thread_.joinable()) thread_.join();
    running_ = false;
  }

  void run() {
    t_running_monitor = this;
    Session session;
    std::vector<std::string> known;
    do {
      std::vector<std::string> readers;
      if (list(session, readers)) report(known, readers);
    } while (stop_.pause(period_));
    if (session.open) api_->release_context(session.context);
    t_running_monitor = nullptr;
  }

  // The thread's PC/SC context, opened again after a failure.
  struct Session {
    Api::Context context = 0;
    bool open = false;
    detail::FailureLog failures;
  };

  // The readers now in `readers`; none when the service is missing or went
  // away. False when the listing failed in a way that says nothing about
  // the readers (the known readers are kept then).
  bool list(Session& session, std::vector<std::string>& readers) {
    if (!session.open) {
      long rc = api_->establish_context(session.context);
      if (rc != SCARD_S_SUCCESS) {
        session.failures.failed("SCardEstablishContext", rc);
        return true;  // no service, no readers
      }
      session.open = true;
    }
    long rc = api_->list_readers(session.context, readers);
    if (rc == SCARD_S_SUCCESS || rc == SCARD_E_NO_READERS_AVAILABLE) {
      if (rc != SCARD_S_SUCCESS) readers.clear();
      session.failures.succeeded();
      return true;
    }
    session.failures.failed("SCardListReaders", rc);
    api_->release_context(session.context);
    session.open = false;
    readers.clear();
    return detail::context_lost(rc);
  }

  void report(std::vector<std::string>& known, const std::vector<std::string>& readers) {
    std::vector<std::string> added, removed;
    for (const auto& r : readers) {
      if (std::find(known.begin(), known.end(), r) == known.end()) added.push_back(r);
    }
    for (const auto& r : known) {
      if (std::find(readers.begin(), readers.end(), r) == readers.end()) removed.push_back(r);
    }
    known = readers;
    if (added.empty() && removed.empty()) return;
    if (!added.empty()) qlog::debug(detail::kLogger, "Readers added: " + detail::quoted_list(added));
    if (!removed.empty()) qlog::debug(detail::kLogger, "Readers removed: " + detail::quoted_list(removed));
    observers_.notify("reader monitor", added, removed);
  }

  std::shared_ptr<Api> api_;
  std::chrono::milliseconds period_;
  std::mutex control_;  // starts and stops of the thread
  bool running_ = false;
  std::thread thread_;
  detail::StopSignal stop_;
  detail::ObserverList<ReaderObserver> observers_;
};

}  // namespace

std::unique_ptr<ReaderMonitor> make_reader_monitor(std::shared_ptr<Api> api, std::chrono::milliseconds period) {
  return std::make_unique<ReaderMonitorImpl>(std::move(api), period);
}

std::unique_ptr<ReaderMonitor> make_reader_monitor() {
  return make_reader_monitor(system_api(), std::chrono::seconds(1));
}

}  // namespace pcsc
