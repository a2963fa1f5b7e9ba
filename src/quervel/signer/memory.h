// An input that needs more memory than there is: said as a sentence that
// names the file, not as "std::bad_alloc", and never as a finding about
// the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "quervel/signer/errors.h"

namespace quervel::signer {

namespace detail {

// The allocations that failed on this thread. Code that catches every
// error (qpdf reading an object, the comparison of two revisions) would
// otherwise turn a lack of memory into a finding: "does not read as
// written", a change of kind OTHER.
inline thread_local std::uint64_t failed_allocations = 0;

[[noreturn]] inline void count_failed_allocation() {
  ++failed_allocations;
  throw std::bad_alloc();
}

// operator new calls the new-handler when it finds no memory; this one
// counts the failure and fails as operator new would have. A handler the
// process set itself is left alone.
inline void count_failed_allocations() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!std::get_new_handler()) std::set_new_handler(count_failed_allocation);
  });
}

}  // namespace detail

// Runs `work` on `file`. When memory runs out on the way, however the
// failure was caught and whatever came of it, the result is a
// std::runtime_error "Not enough memory to sign <file>." (or validate, or
// extract the content of), in the user's language. (The failed allocation
// was the large one: a sentence still fits.)
template <typename Work>
auto naming_the_file_when_memory_runs_out(const std::filesystem::path& file, Doing doing, Work&& work)
    -> decltype(work()) {
  detail::count_failed_allocations();
  const std::uint64_t failed_before = detail::failed_allocations;
  auto ran_out = [&] { return detail::failed_allocations != failed_before; };
  auto not_enough = [&] { return std::runtime_error(not_enough_memory(file, doing)); };
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      if (!ran_out()) return;
    } else {
      auto result = work();
      if (!ran_out()) return result;
    }
  } catch (const std::bad_alloc&) {
    throw not_enough();
  } catch (...) {
    if (!ran_out()) throw;
  }
  throw not_enough();
}

}  // namespace quervel::signer
