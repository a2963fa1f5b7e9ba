/*
 * Plays a smart card over a loopback TCP connection to the virtual reader driver, and finds,
 * watches and stops the rig's pcscd. Inserting connects and starts a thread that answers
 * length-prefixed messages until the connection ends; removing shuts the socket down, joins that
 * thread and then closes. The socket and the ATR are set before the thread starts, so it reads
 * them without a lock; the connected flag is atomic because both threads write it.
 */
#include "support/virtual_card.h"

#include "pcsc/pcsc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <PCSC/winscard.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testing_support {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// TCP may deliver a message in pieces, so this loops until `size` bytes are in. False means an
// error or the peer's close, even halfway through; a size of 0 succeeds without reading.
bool read_exact(int fd, std::uint8_t* buffer, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Prefixes the payload with its length in two bytes, high byte first: the answer {6D, 00} goes out
// as 00 02 6D 00.
bool send_frame(int fd, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame;
  frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  frame.insert(frame.end(), payload.begin(), payload.end());
  std::size_t sent = 0;
  while (sent < frame.size()) {
    // Without MSG_NOSIGNAL, a reader that has hung up would end the whole test program with
    // SIGPIPE.
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<PcscRig> pcsc_rig() {
  PcscRig rig;
  const std::string port = env("QUERVEL_TEST_VPCD_PORT");
  rig.reader = env("QUERVEL_TEST_PCSC_READER");
  rig.reader2 = env("QUERVEL_TEST_PCSC_READER2");
  rig.pcscd_pidfile = env("QUERVEL_TEST_PCSCD_PIDFILE");
  if (port.empty() || rig.reader.empty() || rig.reader2.empty() || rig.pcscd_pidfile.empty()) return std::nullopt;
  rig.port = std::atoi(port.c_str());
  return rig;
}

bool wait_for_empty_readers(const PcscRig& rig, int deadline_ms) {
  auto api = pcsc::system_api();
  pcsc::Api::Context context = 0;
  if (api->establish_context(context) != SCARD_S_SUCCESS) return false;
  std::vector<pcsc::ReaderState> states(2);
  states[0].reader = rig.reader;
  states[1].reader = rig.reader2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  bool empty = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    long rc = api->get_status_change(context, static_cast<std::uint32_t>(left.count()), states);
    if (rc != SCARD_S_SUCCESS) break;
    empty = true;
    for (auto& s : states) {
      if (s.event_state & SCARD_STATE_PRESENT) empty = false;
      // Handing the reported state back makes the next call block until something differs from it,
      // instead of returning at once.
      s.current_state = s.event_state & ~static_cast<std::uint32_t>(SCARD_STATE_CHANGED);
    }
    if (empty) break;
  }
  api->release_context(context);
  return empty;
}

int stop_rig_pcscd(const PcscRig& rig) {
  int pid = 0;
  std::ifstream(rig.pcscd_pidfile) >> pid;
  // Only ever a pcscd: the pid file may be a moment old.
  std::string comm;
  std::ifstream(std::string("/proc/") + std::to_string(pid) + "/comm") >> comm;
  // The pid stays 0 when the file cannot be read, and kill(0) would signal our own process group.
  if (pid <= 0 || comm != "pcscd") throw std::runtime_error("no running pcscd in " + rig.pcscd_pidfile);
  if (::kill(pid, SIGTERM) != 0) throw std::runtime_error("cannot stop pcscd");
  return pid;
}

void VirtualCard::insert(const std::vector<std::uint8_t>& atr, int patience_ms) {
  remove();
  atr_ = atr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
  for (;;) {
    // Each attempt takes a fresh socket, since one whose connect failed cannot be reused portably.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      fd_ = fd;
      break;
    }
    ::close(fd);
    // Checked after the attempt, so a patience of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("vpcd does not listen on port " + std::to_string(port_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Set before the thread starts: serve() clears it at its end, and a later store here could hide
  // an early disconnect.
  connected_ = true;
  thread_ = std::thread([this] { serve(); });
}

void VirtualCard::remove() {
  // fd_ stays set when the reader hangs up first, so the finished thread is still joined here.
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);  // ends the serving thread's read
  thread_.join();
  ::close(fd_);
  fd_ = -1;
  connected_ = false;
}

void VirtualCard::serve() {
  for (;;) {
    std::uint8_t header[2];
    if (!read_exact(fd_, header, 2)) break;
    // The header {0x01, 0x02} gives 1 << 8 | 2 = 258 bytes.
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(header[0]) << 8 | header[1]);
    if (!read_exact(fd_, payload.data(), payload.size())) break;
    bool ok = true;
    if (payload.size() == 1) {
      // Control: 0 power off, 1 power on, 2 reset (no answer), 4 the ATR.
      if (payload[0] == 4) ok = send_frame(fd_, atr_);
    } else if (!payload.empty()) {
      ok = send_frame(fd_, {0x6D, 0x00});  // instruction not supported
    }
    if (!ok) break;
  }
  connected_ = false;
}

}  // namespace testing_support
