// The demo's card as a program (tests/support/demo_rig.h): scripts/demo.sh
// and bench/startup.sh start it beside their own pcscd and steer it through
// its standard input.
//
//   demo_rig READER PORT
//
// Once the token, the test PKI and the program's copy are made it prints,
// one a line: "dir=PATH", "program=PATH", "root=PATH" (the test root, PEM),
// "env NAME=VALUE" for each variable the program needs, then "ready". It
// then reads commands, one a line: "insert" puts the card into the reader,
// "remove" takes it out; each is answered with "ok" or "error: TEXT". End
// of input, SIGTERM, SIGINT or SIGHUP end it; its folder goes with it.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "support/demo_rig.h"

namespace {

void answer(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the script waits for it
}

void run(testing_support::DemoRig& rig, int signals) {
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    char buffer[256];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (command.empty()) continue;
      try {
        if (command == "insert") {
          rig.insert();
        } else if (command == "remove") {
          rig.remove();
        } else {
          answer("error: unknown command " + command);
          continue;
        }
        answer("ok");
      } catch (const std::exception& e) {
        answer(std::string("error: ") + e.what());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: demo_rig READER PORT\n");
    return 2;
  }
  // Signals arrive through a descriptor, so that the rig's destructors run.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int signals = signalfd(-1, &set, SFD_CLOEXEC);
  try {
    testing_support::DemoRig rig(argv[1], std::atoi(argv[2]));
    answer("dir=" + rig.dir().string());
    answer("program=" + rig.program().string());
    answer("root=" + rig.root().cert_pem.string());
    for (const auto& [name, value] : rig.program_env()) answer("env " + name + "=" + value);
    answer("ready");
    run(rig, signals);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_rig: %s\n", e.what());
    return 1;
  }
  return 0;
}
