// The catalogue is replaced while other threads translate.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quervel/i18n.h"

namespace quervel {
namespace {

// Four readers translate without pause while this thread replaces the catalogue. Either language
// is a right answer at any moment; a third text counts as bad.
TEST(TranslatorThreads, ACatalogueReplacedWhileOthersTranslateIsNeverReadAfterItGoes) {
  reset_translator_for_testing();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  // Proves that the readers met a catalogue at all, since bad would also stay 0 if none had
  // loaded. Hence the rounds go on past 300, up to 100000, until this is above 0.
  std::atomic<long> italian{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string sign = _("Sign");
        std::string tries = _f("Incorrect PIN. {tries} tries left.", {{"tries", "2"}});
        if (sign == "Firma") {
          italian.fetch_add(1);
        } else if (sign != "Sign") {
          bad.fetch_add(1);
        }
        if (tries != "Incorrect PIN. 2 tries left." && tries != "PIN errato. Restano 2 tentativi.") {
          bad.fetch_add(1);
        }
      }
    });
  }
  // Each round installs a fresh catalogue and drops the one before.
  for (int round = 0; round < 300 || (italian.load() == 0 && round < 100000); ++round) {
    setup_locale("it");
    // Rounds 0, 3, 6 and so on also go back to no catalogue.
    if (round % 3 == 0) reset_translator_for_testing();
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  reset_translator_for_testing();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(italian.load(), 0);
}

}  // namespace
}  // namespace quervel
