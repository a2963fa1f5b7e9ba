// A PIN or PUK held in memory: one buffer of its own, overwritten whole
// (its full allocation, not only the text) before the memory is given back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "secure/secure.h"

namespace quervel {

// Move-only: a secret is never copied by accident (clone() copies on
// purpose). A moved-from Secret is empty; assigning over a Secret wipes
// what it held first.
class Secret {
 public:
  Secret() noexcept = default;
  explicit Secret(std::string_view text) { assign(text); }
  // The text of `s`, which is wiped (its whole allocation) and emptied.
  static Secret take(std::string& s) {
    Secret secret(s);
    secure::wipe(s);
    return secret;
  }

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~Secret() { release(); }

  // The text, valid until this Secret changes or goes. Callers pass it on
  // and never keep a copy.
  std::string_view view() const noexcept { return {data_ ? data_ : "", size_}; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  Secret clone() const { return Secret(view()); }
  // Wipes and forgets the text.
  void clear() noexcept { release(); }

 private:
  void assign(std::string_view text) {
    if (text.empty()) return;
    data_ = new char[text.size()];
    capacity_ = text.size();
    size_ = text.size();
    text.copy(data_, size_);
  }
  void release() noexcept {
    if (data_) {
      secure::wipe(data_, capacity_);
      delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quervel
