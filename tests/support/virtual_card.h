// The PC/SC test rig: pcscd started by scripts/test.sh with the vpcd
// virtual reader driver, and our own virtual card for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The rig's pcscd as scripts/rigs.sh exported it.
struct PcscRig {
  int port = 0;         // vpcd port of `reader`; `reader2` listens on port + 1
  std::string reader;   // "Quervel Test Reader 00 00"
  std::string reader2;  // "Quervel Test Reader 00 01"
  std::string pcscd_pidfile;  // the pid of the running pcscd; a new one comes when it is stopped
};

// None when scripts/test.sh started no pcscd (use with QUERVEL_REQUIRE_RIG).
std::optional<PcscRig> pcsc_rig();

// Waits until pcscd sees no card in the rig's readers (a card that a test
// before took out may still be on its way out; vpcd gets confused when the
// next card comes in on that port before). False at the deadline.
bool wait_for_empty_readers(const PcscRig& rig, int deadline_ms = 10000);

// Stops the rig's pcscd (SIGTERM by pid); scripts/rigs.sh starts a fresh one
// about half a second later. Returns the stopped pid.
int stop_rig_pcscd(const PcscRig& rig);

// A card in a vpcd reader. vpcd listens on the reader's port: a connection
// is a card put in, closing it takes the card out. The card answers the
// reader's ATR request with its ATR and every APDU with 6D00.
class VirtualCard {
 public:
  explicit VirtualCard(int port) : port_(port) {}
  ~VirtualCard() { remove(); }
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  // Connects, waiting up to `patience_ms` for the reader to listen (it does
  // not while pcscd restarts), and answers the reader on a thread of its
  // own. Throws when it cannot connect.
  void insert(const std::vector<std::uint8_t>& atr, int patience_ms = 5000);
  void remove();
  // False once removed or once the reader dropped the connection.
  bool inserted() const { return connected_; }

 private:
  void serve();

  int port_;
  int fd_ = -1;
  std::vector<std::uint8_t> atr_;
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

}  // namespace testing_support
