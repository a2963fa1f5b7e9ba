// One start of a program, timed from the exec to its main window mapped on
// $DISPLAY (an X server of the benchmark's own, no window manager), and its
// peak resident set size a moment after that. bench/startup.sh runs it.
//
//   bench_startup [--card present|absent] [--settle-ms N] -- COMMAND [ARGS...]
//
// Prints "MILLISECONDS KILOBYTES". With --card it first waits until the
// first reader of the test rig ($QUERVEL_TEST_PCSC_READER) has, or has not,
// a card. The program is stopped with SIGTERM afterwards.
#include <X11/Xlib.h>
#include <PCSC/winscard.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pcsc/pcsc.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_startup: %s\n", what.c_str());
  std::exit(1);
}

// Waits until the rig's first reader shows the wanted card state.
void wait_for_card(bool present) {
  const char* reader = std::getenv("QUERVEL_TEST_PCSC_READER");
  if (!reader) fail("QUERVEL_TEST_PCSC_READER is not set");
  auto api = pcsc::system_api();
  pcsc::Api::Context context = 0;
  if (api->establish_context(context) != SCARD_S_SUCCESS) fail("no PC/SC service");
  std::vector<pcsc::ReaderState> states(1);
  states[0].reader = reader;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  for (;;) {
    long rc = api->get_status_change(context, 500, states);
    if (rc != SCARD_S_SUCCESS && rc != static_cast<long>(SCARD_E_TIMEOUT)) fail("PC/SC status failed");
    bool has_card = (states[0].event_state & SCARD_STATE_PRESENT) != 0;
    if (has_card == present) break;
    if (Clock::now() > deadline) fail("the reader's card did not come or go");
    states[0].current_state = states[0].event_state & ~static_cast<std::uint32_t>(SCARD_STATE_CHANGED);
  }
  api->release_context(context);
}

long peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int settle_ms = 1500;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--card" && i + 1 < argc) {
      std::string state = argv[++i];
      if (state != "present" && state != "absent") fail("--card present|absent");
      wait_for_card(state == "present");
    } else if (a == "--settle-ms" && i + 1 < argc) {
      settle_ms = std::atoi(argv[++i]);
    } else {
      fail("usage: bench_startup [--card present|absent] [--settle-ms N] -- COMMAND [ARGS...]");
    }
  }
  if (i >= argc) fail("no command");

  Display* display = XOpenDisplay(nullptr);
  if (!display) fail("cannot open the display");
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    close(ConnectionNumber(display));
    execvp(argv[i], argv + i);
    _exit(127);
  }

  // The first top-level window mapped on the (private) display is the
  // program's: with no window manager it is mapped straight on the root.
  bool mapped = false;
  const auto deadline = start + std::chrono::seconds(60);
  while (!mapped) {
    while (!mapped && XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect) mapped = true;
    }
    if (mapped) break;
    if (Clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) == pid) fail("no window was mapped");
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, 100);
  }
  const auto map_time = Clock::now();

  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  long rss = peak_rss_kb(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  XCloseDisplay(display);
  std::printf("%.1f %ld\n", std::chrono::duration<double, std::milli>(map_time - start).count(), rss);
  return 0;
}
