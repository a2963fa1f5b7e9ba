// An input that needs more memory than there is: said as a sentence that
// names the file, not as "std::bad_alloc".
#pragma once

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quervel::signer {

// Runs `work` on `file`; a std::bad_alloc from it becomes a
// std::runtime_error "Not enough memory to <doing> <file>.". (The failed
// allocation was the large one: a sentence still fits.)
template <typename Work>
auto naming_the_file_when_memory_runs_out(const std::filesystem::path& file, std::string_view doing, Work&& work)
    -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("Not enough memory to " + std::string(doing) + " " + file.string() + ".");
  }
}

}  // namespace quervel::signer
