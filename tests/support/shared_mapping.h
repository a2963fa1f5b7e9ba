// A file mapped shared and written through the mapping, as an editor that
// maps its document writes it: the first write to a page marks the file
// modified (its times change then, and only then, until the page is
// written back), later writes to that page change its bytes and nothing
// else.
#pragma once

#include <filesystem>

namespace testing_support {

class SharedMapping {
 public:
  // Maps the whole file and writes its first byte back as it is, so that
  // the first page is already written to when the test starts.
  explicit SharedMapping(const std::filesystem::path& file);
  ~SharedMapping();
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;

  // Flips the bits of the byte at `offset` (within the first page).
  void flip(std::size_t offset);

 private:
  int fd_ = -1;
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace testing_support
