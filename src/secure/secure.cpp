#include "secure/secure.h"

#ifdef _WIN32
#include <windows.h>
#else
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C standard's own switch for memset_s
#define __STDC_WANT_LIB_EXT1__ 1  // memset_s on Apple systems
#include <string.h>
#endif

namespace secure {

void wipe(void* data, std::size_t size) noexcept {
  if (!data || !size) return;
#ifdef _WIN32
  SecureZeroMemory(data, size);
#elif defined(__APPLE__)
  memset_s(data, size, 0, size);
#else
  explicit_bzero(data, size);
#endif
}

void wipe(std::string& s) noexcept {
  // Growing to the capacity never reallocates and makes the slack part of
  // the text, so all of it is overwritten through defined accesses.
  s.resize(s.capacity());
  wipe(s.data(), s.size());
  s.clear();
}

}  // namespace secure
