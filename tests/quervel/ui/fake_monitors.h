// Stand-ins for the PC/SC monitors, and a main window built with them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ctk/ctk.h"
#include "pcsc/pcsc.h"
#include "quervel/cli.h"
#include "quervel/ui/app.h"
#include "support/gui.h"

namespace testing_support {

// Fake monitors that record who is observing and how often observers come and go, and that can be
// told to throw, so that tests play the reader or card source themselves. AppUnderTest sets the
// theme, hands both fakes to a main window and pumps its first events. Tests then reach the fakes
// through readers and cards.
class FakeReaderMonitor : public pcsc::ReaderMonitor {
 public:
  void add_observer(pcsc::ReaderObserver& o) override {
    std::lock_guard lock(mutex);
    observer = &o;
    ++adds;
  }
  void delete_observer(pcsc::ReaderObserver&) override {
    std::lock_guard lock(mutex);
    ++deletes;
    // Thrown after the call is counted but before the observer is cleared, so a failed removal
    // leaves it registered.
    if (fail_delete) throw std::runtime_error("reader monitor refused to let go");
    observer = nullptr;
  }
  std::mutex mutex;
  pcsc::ReaderObserver* observer = nullptr;
  int adds = 0;
  int deletes = 0;
  bool fail_delete = false;
};

class FakeCardMonitor : public pcsc::CardMonitor {
 public:
  void add_observer(pcsc::CardObserver& o) override {
    if (fail_add) throw std::runtime_error("card monitor is gone");
    observer = &o;
    ++adds;
    add_thread = std::this_thread::get_id();
    // The observer is told of the cards in seen before add_observer() returns, on the calling
    // thread, so seen has to be filled beforehand.
    o.update(seen, {});
  }
  void delete_observer(pcsc::CardObserver&) override {
    ++deletes;
    observer = nullptr;
  }
  pcsc::CardObserver* observer = nullptr;
  std::vector<pcsc::Card> seen;
  int adds = 0;
  int deletes = 0;
  bool fail_add = false;
  std::thread::id add_thread;
};

inline const std::string& theme_path() {
  static const std::string p = std::string(QUERVEL_SOURCE_DIR) + "/src/quervel/resources/themes/teal.json";
  return p;
}

// A main window over fake monitors.
struct AppUnderTest {
  explicit AppUnderTest(quervel::QuervelArgs args = {}) {
    ctk::set_appearance_mode("light");
    ctk::set_default_color_theme(theme_path());
    auto r = std::make_unique<FakeReaderMonitor>();
    // Ownership moves away on the next line, so a plain pointer is kept to reach the fake
    // afterwards.
    readers = r.get();
    app = std::make_unique<quervel::ui::Quervel>(std::move(args), std::move(r), cards);
    // Let the start-up's idle work run, as it does long before a user acts.
    pump(app->interp());
  }
  tk::Interp& in() { return app->interp(); }
  FakeCardMonitor cards;
  FakeReaderMonitor* readers = nullptr;
  std::unique_ptr<quervel::ui::Quervel> app;
};

}  // namespace testing_support
