/*
 * Changes single bytes of a file through a shared, writable mapping instead of write calls.
 */
#include "support/shared_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

SharedMapping::SharedMapping(const std::filesystem::path& file) {
  fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size == 0) throw std::runtime_error("cannot map " + file.string());
  size_ = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + file.string());
  data_ = static_cast<unsigned char*>(p);
  // Without volatile the compiler could drop a store that puts back the same value, and the first
  // page would not yet be written to.
  volatile unsigned char* first = data_;
  *first = *first;
}

SharedMapping::~SharedMapping() {
  if (data_) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
}

void SharedMapping::flip(std::size_t offset) {
  // The constructor wrote only to the first page, so a flip further on could be its page's first
  // write.
  if (offset >= size_ || offset >= 4096) throw std::out_of_range("outside the first page");
  data_[offset] ^= 0xFF;
}

}  // namespace testing_support
