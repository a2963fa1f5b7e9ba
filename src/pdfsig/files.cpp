#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "pdfsig/pdfsig.h"

namespace pdfsig {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kWritebackEvery = 8 << 20;

using text::N_;

// `pattern` (a catalogue text) with `path` as its placeholder `name`, and
// the reason errno gives.
[[noreturn]] void fail(const char* pattern, const char* name, const fs::path& path) {
  int e = errno;
  throw FileError(e, text::Sentence(pattern, {{name, path.string()}}));
}
[[noreturn]] void fail(const char* pattern, const fs::path& path) { fail(pattern, "file", path); }

enum class Access { READ, WRITE };

// "Cannot read X: it is a named pipe, not a regular file."
[[noreturn]] void not_a_file(Access access, const fs::path& path, mode_t mode) {
  const char* what = S_ISDIR(mode)                    ? N_("a folder")
                     : S_ISFIFO(mode)                 ? N_("a named pipe")
                     : S_ISCHR(mode) || S_ISBLK(mode) ? N_("a device")
                     : S_ISSOCK(mode)                 ? N_("a socket")
                                                      : N_("something else");
  const char* pattern = access == Access::READ ? N_("Cannot read {file}: it is {what}, not a regular file.")
                                               : N_("Cannot write {file}: it is {what}, not a regular file.");
  throw NotAFileError(S_ISDIR(mode) ? EISDIR : EINVAL,
                      text::Sentence(pattern, {{"file", path.string()}, {"what", what, true}}));
}

// Reads at `offset` until `buffer` is full or the file ends: how much was
// read, none on an error (errno tells which).
std::optional<std::size_t> read_full(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// An existing `target` must be a regular file or a symbolic link (which the
// rename replaces, leaving what it points to alone).
void check_target(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    not_a_file(Access::WRITE, target, st.st_mode);
  }
}

// A hidden name beside `target` that is unlikely to be taken.
fs::path temp_name(const fs::path& dir, const fs::path& target) {
  static thread_local std::random_device rd;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kChars[rd() % 36];
  return dir / ("." + target.filename().string() + "." + suffix + ".tmp");
}

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The file that `target` names now, if it is one: its permission bits and,
// where we may give it away, its owner go to the file that replaces it.
// Without this a 0600 file would come back 0644 (the umask's mode). The
// set-user, set-group and sticky bits stay behind, as when cp or a write
// replaces a file's content: a new document must not run as its owner.
void take_over_mode(int fd, const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Only root may give a file away; a member of the group may hand it to
  // the group.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
    // Neither: it stays ours, in our group.
  }
  if (::fchmod(fd, st.st_mode & 0777) != 0) {
    // A file system without permissions (FAT): it has what it can have.
  }
}

fs::path folder_of(const fs::path& target) {
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

FileError::FileError(int error, text::Sentence sentence, bool with_reason)
    : std::system_error(error, std::generic_category()), sentence_(std::move(sentence)), with_reason_(with_reason) {
  // The records' English, whatever language the C library speaks.
  const char* english = ::strerrordesc_np(error);
  what_ = say(text::untranslated, english ? english : code().message());
}

std::string FileError::words(text::Translate translate) const { return say(translate, code().message()); }

std::string FileError::say(text::Translate translate, const std::string& reason) const {
  std::string out = sentence_.say(translate);
  if (with_reason_) out += ": " + reason;
  return out;
}

InputFile::InputFile(const fs::path& path) : path_(path) {
  // The type first, without opening: opening a named pipe waits for a
  // writer, and opening a device may act on it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail(N_("Cannot open {file}"), path);
  if (!S_ISREG(st.st_mode)) not_a_file(Access::READ, path, st.st_mode);
  // Non-blocking in case the path was swapped for a pipe meanwhile.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) fail(N_("Cannot open {file}"), path);
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd_, F_SETFL, 0) != 0) {
    int e = errno;
    ::close(fd_);
    if (!S_ISREG(st.st_mode)) not_a_file(Access::READ, path, st.st_mode);
    errno = e;
    fail(N_("Cannot read {file}"), path);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  opened_ = {st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

InputFile::InputFile(const OutputFile& out, std::uint64_t size, fs::path name)
    : path_(std::move(name)), view_of_(&out), size_(size) {
  fd_ = ::fcntl(out.fd_, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) fail(N_("Cannot read {file}"), path_);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  std::optional<std::size_t> done = read_full(fd_, offset, buffer);
  if (!done) fail(N_("Cannot read {file}"), path_);
  return *done;
}

std::size_t InputFile::read_cached(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  // A copy being written is read as it is now.
  const std::uint64_t base = offset & ~std::uint64_t{kCachedBlock - 1};
  if (!view_of_ && buffer.size() <= kCachedBlock / 4 && offset + buffer.size() <= base + kCachedBlock) {
    std::lock_guard lock(cache_mutex_);
    if (!cache_ || cache_base_ != base) {
      if (!cache_) cache_ = std::make_unique_for_overwrite<std::uint8_t[]>(kCachedBlock);
      cache_base_ = kNoBlock;
      std::optional<std::size_t> done = read_full(fd_, base, {cache_.get(), kCachedBlock});
      if (!done) fail(N_("Cannot read {file}"), path_);
      cache_base_ = base;
      cache_size_ = *done;
    }
    auto from = static_cast<std::size_t>(offset - base);
    std::size_t n = from < cache_size_ ? std::min(buffer.size(), cache_size_ - from) : 0;
    std::copy_n(cache_.get() + from, n, buffer.data());
    return n;
  }
  return read_at(offset, buffer);
}

bool InputFile::unchanged() const {
  if (view_of_) return true;  // our own copy
  struct stat now {}, named {};
  return ::fstat(fd_, &now) == 0 && static_cast<std::uint64_t>(now.st_size) == size_ &&
         same_time(now.st_mtim, opened_.mtime) && same_time(now.st_ctim, opened_.ctime) &&
         ::stat(path_.c_str(), &named) == 0 && named.st_dev == opened_.dev && named.st_ino == opened_.ino;
}

void OutputFile::check_name(const fs::path& target) {
  // An empty name would become the folder "." and then fail the rename.
  if (target.empty()) {
    throw NotAFileError(ENOENT, text::Sentence(N_("No output file was named: the output file name is empty.")));
  }
}

void OutputFile::check_writable(const fs::path& target) {
  // The file the output would be, made and dropped: an unnamed one is gone
  // when it is closed, a named one is removed by the destructor.
  OutputFile probe(target);
}

OutputFile::OutputFile(const fs::path& target, TempFile kind) : target_(target), dir_(folder_of(target)) {
  check_name(target);
  check_target(target);
  // Mode 0666 under the umask: the permissions a new file would get.
  if (kind == TempFile::UNNAMED) {
    // Read back too: what is signed is read from the copy written here.
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    // It is named through /proc at commit; without /proc, a named file.
    struct stat st {};
    if (fd_ >= 0 && ::stat(fd_link(fd_).c_str(), &st) == 0) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = temp_name(dir_, target);
    // Registered before it exists, so that no moment passes in which a
    // signal would leave it behind. A signal before O_EXCL fails would
    // remove a file of that random name that is not ours: left to chance.
    on_signal_ = cleanup::OnSignal(candidate, cleanup::Kind::FILE);
    fd_ = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temp_ = candidate;
      return;
    }
    int e = errno;
    on_signal_.release();
    if (e != EEXIST) {
      errno = e;
      break;
    }
  }
  fail(N_("Cannot create a file in {folder}"), "folder", dir_);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  on_signal_.release();
}

// Errors name the file the user asked for, never the temporary one.
void OutputFile::write_failed() const { fail(N_("Cannot write {file}"), target_); }

void OutputFile::write(View data) {
  write_at(size_, data);
}

void OutputFile::write_at(std::uint64_t offset, View data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      write_failed();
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

std::size_t OutputFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  std::optional<std::size_t> done = read_full(fd_, offset, buffer);
  if (!done) fail(N_("Cannot read back {file}"), target_);
  return *done;
}

bool same_content(const InputFile& input, const OutputFile& out, std::uint64_t at) {
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::uint8_t> now(kBlock), copy(kBlock);
  for (std::uint64_t off = 0; off < input.size();) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, input.size() - off));
    std::span<std::uint8_t> a(now.data(), want), b(copy.data(), want);
    if (input.read_at(off, a) != want || out.read_at(at + off, b) != want ||
        !std::equal(a.begin(), a.end(), b.begin())) {
      return false;
    }
    off += want;
  }
  return input.unchanged();
}

void OutputFile::truncate(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) write_failed();
  size_ = size;
}

void OutputFile::commit() {
  take_over_mode(fd_, target_);
  if (::fsync(fd_) != 0) write_failed();
  if (temp_.empty()) {
    // A name of its own first: linkat cannot replace the target, rename can.
    for (int attempt = 0; attempt < 100 && temp_.empty(); ++attempt) {
      fs::path candidate = temp_name(dir_, target_);
      on_signal_ = cleanup::OnSignal(candidate, cleanup::Kind::FILE);
      if (::linkat(AT_FDCWD, fd_link(fd_).c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = candidate;
      } else {
        int e = errno;
        on_signal_.release();
        errno = e;
        if (e != EEXIST) write_failed();
      }
    }
    if (temp_.empty()) write_failed();
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) write_failed();
  // The target may have become a folder or a device since the start.
  check_target(target_);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(N_("Cannot replace {file}"), target_);
  committed_ = true;
  on_signal_.release();  // the name is the target's now
  // The rename itself reaches the disk with the folder.
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

void Sha256::update(View data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

Bytes Sha256::finish() {
  Bytes out(32);
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
  return out;
}

Bytes sha256(View data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

}  // namespace pdfsig
