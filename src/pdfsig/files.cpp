#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "pdfsig/pdfsig.h"

namespace pdfsig {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kWritebackEvery = 8 << 20;

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

InputFile::InputFile(const fs::path& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) fail("Cannot open " + path.string());
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int e = errno;
    ::close(fd_);
    errno = e;
    fail("Cannot read " + path.string());
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    fail("Cannot read " + path.string());
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot read " + path_.string());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

OutputFile::OutputFile(const fs::path& target) : target_(target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix += kChars[rd() % 36];
    fs::path candidate = dir / ("." + target.filename().string() + "." + suffix + ".tmp");
    // Mode 0666 under the umask: the permissions a new file would get.
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temp_ = candidate;
      return;
    }
    if (errno != EEXIST) break;
  }
  fail("Cannot create a file in " + dir.string());
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void OutputFile::write(View data) {
  write_at(size_, data);
}

void OutputFile::write_at(std::uint64_t offset, View data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write " + temp_.string());
    }
    done += static_cast<std::size_t>(n);
  }
  size_ = std::max(size_, offset + data.size());
  // Start writing back as we go, so the flush before the rename finds
  // little left to do.
  unflushed_ += data.size();
  if (unflushed_ >= kWritebackEvery) {
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    unflushed_ = 0;
  }
}

void OutputFile::truncate(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) fail("Cannot write " + temp_.string());
  size_ = size;
}

void OutputFile::commit() {
  if (::fsync(fd_) != 0) fail("Cannot write " + temp_.string());
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("Cannot write " + temp_.string());
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail("Cannot replace " + target_.string());
  committed_ = true;
  // The rename itself reaches the disk with the folder.
  fs::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(View data) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }

Bytes Sha256::finish() {
  Bytes out(32);
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n);
  return out;
}

Bytes sha256(View data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

}  // namespace pdfsig
