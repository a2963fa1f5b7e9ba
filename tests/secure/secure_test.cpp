/*
 * Checks that secure::wipe zeroes bytes in place, over a string's full capacity as well as over a
 * raw range.
 */
#include "secure/secure.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Wipe, OverwritesTheWholeAllocationAndEmptiesTheString) {
  std::string pin;
  pin.reserve(64);
  pin = "12345678";
  // What a longer text left in the slack is wiped too.
  pin.assign(40, '9');
  // Shrinking keeps the allocation: the nines at 5 to 39 stay in memory, beyond what a wipe of
  // size() bytes would reach.
  pin.resize(4);
  const char* buffer = pin.data();
  std::size_t capacity = pin.capacity();

  secure::wipe(pin);

  EXPECT_TRUE(pin.empty());
  ASSERT_EQ(pin.data(), buffer) << "wiping keeps the allocation";
  ASSERT_EQ(pin.capacity(), capacity);
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << "byte " << i;
}

TEST(Wipe, BytesInPlaceAndNothingForAnEmptyRange) {
  char buf[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  secure::wipe(buf + 2, 4);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("12\0\0\0\0" "78", 8));
  secure::wipe(nullptr, 0);
  secure::wipe(buf, 0);
  EXPECT_EQ(buf[0], '1');
}

}  // namespace
