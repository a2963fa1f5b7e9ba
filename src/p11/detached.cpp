/*
 * Runs work on a detached thread of its own and keeps one atomic count of such threads, raised
 * before the start and lowered as the thread's last step.
 */
#include <atomic>
#include <thread>

#include "log/log.h"
#include "p11/p11.h"

namespace p11 {
namespace {

std::atomic<std::size_t> g_running{0};

}  // namespace

void run_detached(std::function<void()> work) {
  // Counted before the thread exists, so a caller reading detached_running() right after the
  // return cannot miss it.
  ++g_running;
  try {
    std::thread([work = std::move(work)]() mutable {
      {
        // Gone, with everything it holds, before the thread counts as ended.
        std::function<void()> own = std::move(work);
        try {
          own();
        } catch (const std::exception& e) {
          qlog::debug("p11", std::string("Work left to its own thread failed: ") + e.what());
        } catch (...) {
          qlog::debug("p11", "Work left to its own thread failed");
        }
      }
      --g_running;
    }).detach();
  } catch (...) {
    --g_running;
    throw;
  }
}

std::size_t detached_running() { return g_running.load(); }

}  // namespace p11
