// A PC/SC service in memory for the monitors: readers and cards change at a
// call, waits wake as pcsc-lite's do, and the service can be stopped and
// started again (contexts from before stay broken, as pcsc-lite's do).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pcsc/pcsc.h"

namespace testing_support {

class FakePcsc final : public pcsc::Api {
 public:
  void add_reader(const std::string& reader);
  // Takes its card with it.
  void remove_reader(const std::string& reader);
  void insert(const std::string& reader, const std::vector<std::uint8_t>& atr);
  void remove(const std::string& reader);
  // The card is taken out and put back before anyone looks.
  void reinsert(const std::string& reader);
  // Running waits end with SCARD_F_COMM_ERROR, new contexts get
  // SCARD_E_NO_SERVICE, and the cards are gone.
  void stop_service();
  void start_service();

  // The cards present now, with an ATR.
  std::vector<pcsc::Card> cards();
  int contexts_established();
  int contexts_open();
  // Whether one context was listed or waited on from two threads.
  bool context_shared();
  // Whether a thread waits on a context now.
  bool waiting();

  long establish_context(Context& context) override;
  long release_context(Context context) override;
  long list_readers(Context context, std::vector<std::string>& readers) override;
  long get_status_change(Context context, std::uint32_t timeout_ms, std::vector<pcsc::ReaderState>& states) override;
  long cancel(Context context) override;

 private:
  struct Reader {
    std::string name;
    bool present = false;
    std::vector<std::uint8_t> atr;
    std::uint32_t events = 0;
  };
  struct Session {
    int generation = 0;
    bool released = false;
    bool waiting = false;
    bool cancelled = false;
    std::thread::id user;
  };

  long check_locked(Context context);
  Reader* find_locked(const std::string& name);
  // Fills in the event states; true when one differs from its current state.
  bool look_locked(std::vector<pcsc::ReaderState>& states);
  void changed_locked();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Reader> readers_;
  std::uint32_t reader_changes_ = 0;
  bool up_ = true;
  int generation_ = 0;
  std::map<Context, Session> sessions_;
  Context next_ = 1;
  bool shared_ = false;
};

}  // namespace testing_support
