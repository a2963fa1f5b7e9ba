/*
 * Bounds-checked reads from a file or from memory: a range outside the data throws FormatError,
 * and read_string builds on the virtual read of whichever source it is called on.
 */
#include <fcntl.h>

#include <algorithm>

#include "pdfsig/validate.h"

namespace pdfsig {

std::string ByteSource::read_string(Extent extent) const {
  // Comparing with size() - offset avoids a sum that could wrap: at offset 10, a length of 2^64-1
  // would add up to 9 and pass. The check also comes before the string is allocated.
  if (extent.offset > size() || extent.length > size() - extent.offset) throw FormatError("read past the end of the data");
  std::string out(static_cast<std::size_t>(extent.length), '\0');
  read(extent.offset, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  return out;
}

FileSource::FileSource(const std::filesystem::path& path) : owned_(std::in_place, path), file_(&*owned_) {
  ::posix_fadvise(file_->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void FileSource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > size() || out.size() > size() - offset) throw FormatError("read past the end of the data");
  if (file_->read_at(offset, out) != out.size()) throw FormatError("the file became shorter while it was read");
}

void MemorySource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > data_.size() || out.size() > data_.size() - offset) throw FormatError("read past the end of the data");
  std::copy_n(data_.data() + offset, out.size(), reinterpret_cast<char*>(out.data()));
}

}  // namespace pdfsig
