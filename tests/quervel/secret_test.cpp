// Secret: a PIN's buffer is wiped whole before its memory is given back.
#include "quervel/secret.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

// What the buffer at `watched` held when it was freed.
const void* watched = nullptr;
std::size_t watched_size = 0;
std::vector<char> freed_bytes;
bool freed = false;

}  // namespace

// Looks at a watched buffer as it is freed, after the Secret is done with it.
void operator delete[](void* p) noexcept {
  if (p && p == watched) {
    const char* c = static_cast<const char*>(p);
    freed_bytes.assign(c, c + watched_size);
    freed = true;
    watched = nullptr;
  }
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }
void* operator new[](std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

namespace {

using quervel::Secret;

void watch(const Secret& s) {
  watched = s.view().data();
  watched_size = s.size();
  freed = false;
  freed_bytes.clear();
}

bool freed_wiped() { return freed && freed_bytes == std::vector<char>(watched_size, '\0'); }

TEST(Secret, EveryWayOfLettingGoWipesTheWholeBuffer) {
  struct Case {
    const char* how;
    void (*let_go)(Secret&);
  } cases[] = {
      {"destruction", [](Secret& s) { Secret gone = std::move(s); }},
      {"clear", [](Secret& s) { s.clear(); }},
      {"assignment over it", [](Secret& s) { s = Secret("99"); }},
      {"erase from a map", [](Secret& s) {
         std::map<std::string, Secret> pins;
         pins.emplace("123456789012", std::move(s));
         pins.erase("123456789012");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Secret s("31415926");
    watch(s);
    c.let_go(s);
    EXPECT_TRUE(freed_wiped());
    EXPECT_NE(s.view(), "31415926");
  }
}

TEST(Secret, MovesAndExplicitCopies) {
  Secret a("1234");
  const char* buffer = a.view().data();
  Secret b = std::move(a);
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is under test
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.view(), "");
  // The buffer travels; nothing is copied.
  EXPECT_EQ(b.view().data(), buffer);
  Secret c = b.clone();
  EXPECT_EQ(c.view(), "1234");
  EXPECT_NE(c.view().data(), buffer);
  Secret& same = b;  // a self-move the compilers do not see as one
  b = std::move(same);
  EXPECT_EQ(b.view(), "1234");
  // NOLINTEND(bugprone-use-after-move)
  EXPECT_TRUE(Secret("").empty());
  static_assert(!std::is_copy_constructible_v<Secret>);
  static_assert(!std::is_copy_assignable_v<Secret>);
}

TEST(Secret, TakeWipesTheStringSlackIncluded) {
  std::string typed;
  typed.reserve(64);
  typed = "2718281828";
  const char* storage = typed.data();
  std::size_t capacity = typed.capacity();
  Secret s = Secret::take(typed);
  EXPECT_EQ(s.view(), "2718281828");
  EXPECT_TRUE(typed.empty());
  // Same allocation, every byte of it zero.
  ASSERT_EQ(typed.data(), storage);
  EXPECT_EQ(std::string(storage, capacity), std::string(capacity, '\0'));
}

}  // namespace
