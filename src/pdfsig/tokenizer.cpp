#include "pdfsig/tokenizer.h"

#include <algorithm>
#include <cstring>

namespace pdfsig::syntax {

FileInput::FileInput(const InputFile& file, std::uint64_t from, std::uint64_t limit, std::size_t block)
    : file_(file), limit_(std::min(limit, file.size())), block_(std::min(block, kMaxBlock)) {
  base_ = from;
}

void FileInput::seek(std::uint64_t to) {
  if (to >= base_ && to <= base_ + size_) {
    at_ = static_cast<std::size_t>(to - base_);
  } else {
    base_ = to;
    size_ = at_ = 0;
  }
}

std::span<const std::uint8_t> FileInput::take(std::size_t max) {
  if (at_ == size_ && !more()) return {};
  std::size_t n = std::min(max, size_ - at_);
  std::span<const std::uint8_t> out(buf_ + at_, n);
  at_ += n;
  return out;
}

bool FileInput::more() {
  std::uint64_t next = base_ + at_;
  base_ = next;
  at_ = size_ = 0;
  if (next >= limit_) return false;
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block_, limit_ - next));
  block_ = std::min(block_ * 2, kMaxBlock);
  if (want > capacity_) {
    // Not zeroed: the read fills what is used.
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(want);
    capacity_ = want;
  }
  size_ = file_.read_cached(next, {data_.get(), want});
  buf_ = data_.get();
  return size_ > 0;
}

namespace {

Token bad(Token t, const Input& in, std::string why, bool too_long = false) {
  t.type = T::BAD;
  t.error = std::move(why);
  t.too_long = too_long;
  t.end = in.pos();
  return t;
}

std::string bytes_text(std::uint64_t n) {
  if (n % (std::uint64_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

// A comment from its '%' (read) to the end of its line: its first 16
// bytes, and whether "%%EOF" or "startxref" is anywhere in it.
void comment(Input& in, Token& t) {
  t.type = T::COMMENT;
  t.text = "%";
  constexpr std::size_t kTail = 8;  // a mark split between runs: its first bytes end the one before
  char tail[2 * kTail + 1] = "%";
  std::size_t kept = 1;
  auto marked = [](std::string_view s) {
    return s.find("%%EOF") != std::string_view::npos || s.find("startxref") != std::string_view::npos;
  };
  for (std::span<const std::uint8_t> r; !(r = in.run(LINE_END, true)).empty();) {
    std::string_view s(reinterpret_cast<const char*>(r.data()), r.size());
    if (t.text.size() < 16) t.text.append(s.substr(0, 16 - t.text.size()));
    std::size_t head = std::min(s.size(), kTail);
    std::memcpy(tail + kept, s.data(), head);
    if (!t.marks) t.marks = marked(std::string_view(tail, kept + head)) || marked(s);
    if (s.size() >= kTail) {
      std::memcpy(tail, s.data() + s.size() - kTail, kTail);
      kept = kTail;
    } else {
      kept += head;
      if (kept > kTail) {
        std::memmove(tail, tail + kept - kTail, kTail);
        kept = kTail;
      }
    }
  }
}

// A literal string from its '(' (read).
Token literal_string(Input& in, Token t, const Limits& limits) {
  t.type = T::STRING;
  std::uint64_t length = 1;
  for (int depth = 1; depth > 0;) {
    for (std::size_t n; (n = in.run(STRING_SPECIAL, true).size()) != 0;) {
      length += n;
      if (length > limits.string) {
        return bad(std::move(t), in, "a string longer than " + bytes_text(limits.string), true);
      }
    }
    int c = in.get();
    if (c < 0) return bad(std::move(t), in, "a string that does not end");
    ++length;
    if (c == '\\') {
      if (in.get() < 0) return bad(std::move(t), in, "a string that does not end");
      ++length;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    }
  }
  return t;
}

// A hexadecimal string from its '<' (read).
Token hex_string(Input& in, Token t, const Limits& limits) {
  t.type = T::STRING;
  std::uint64_t length = 1;
  for (std::size_t n; (n = in.run(HEX_DIGIT | SPACE, false).size()) != 0;) {
    length += n;
    if (length > limits.string) return bad(std::move(t), in, "a string longer than " + bytes_text(limits.string), true);
  }
  int c = in.peek();
  if (c < 0) return bad(std::move(t), in, "a hexadecimal string that does not end");
  in.get();
  if (c != '>') return bad(std::move(t), in, "a hexadecimal string with a byte that is no digit");
  return t;
}

// A name from its '/' (read).
Token name(Input& in, Token t, const Limits& limits) {
  t.type = T::NAME;
  t.text = "/";
  std::string error;
  while (is_regular(in.peek())) {
    int c = in.get();
    if (c == '#') {
      int hi = hex_value(in.peek());
      if (hi >= 0) in.get();
      int lo = hi >= 0 ? hex_value(in.peek()) : -1;
      if (lo >= 0) in.get();
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
        if (error.empty()) error = "a name with a malformed #-escape";
      } else {
        c = hi * 16 + lo;
      }
    }
    t.text += static_cast<char>(c);
    if (t.text.size() > limits.word + 1) {
      return bad(std::move(t), in, "a name longer than " + std::to_string(limits.word) + " bytes", true);
    }
  }
  if (!error.empty()) return bad(std::move(t), in, error);
  return t;
}

// A number or keyword, its first byte `c` read.
Token word(Input& in, Token t, int c, const Limits& limits) {
  t.text = static_cast<char>(c);
  // Never past the limit: one byte over it says enough.
  for (std::span<const std::uint8_t> r;
       !(r = in.run(SPACE | DELIMITER, true, limits.word + 1 - t.text.size())).empty();) {
    t.text.append(reinterpret_cast<const char*>(r.data()), r.size());
    if (t.text.size() > limits.word) {
      return bad(std::move(t), in, "a token longer than " + std::to_string(limits.word) + " bytes", true);
    }
  }
  const std::string& s = t.text;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  std::size_t digits = 0, points = 0;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (s[j] >= '0' && s[j] <= '9') {
      ++digits;
    } else if (s[j] == '.') {
      ++points;
    } else {
      digits = 0;
      points = 2;
      break;
    }
  }
  bool numeric_start = (s[0] >= '0' && s[0] <= '9') || s[0] == '+' || s[0] == '-' || s[0] == '.';
  if (!numeric_start) {
    t.type = T::KEYWORD;
    return t;
  }
  if (digits == 0 || points > 1) return bad(std::move(t), in, "a malformed number \"" + s + "\"");
  if (points == 1) {
    t.type = T::REAL;
    return t;
  }
  if (digits > 18) return bad(std::move(t), in, "an integer too large for every reader");
  t.type = T::INTEGER;
  t.negative = s[0] == '-';
  for (std::size_t j = i; j < s.size(); ++j) t.value = t.value * 10 + static_cast<std::uint64_t>(s[j] - '0');
  return t;
}

}  // namespace

Token lex(Input& in, const Limits& limits) {
  int c = in.skip(SPACE);
  Token t;
  t.pos = in.pos();
  if (c < 0) {
    t.end = t.pos;
    return t;
  }
  in.get();
  switch (c) {
    case '%': comment(in, t); break;
    case '(': t = literal_string(in, std::move(t), limits); break;
    case '<':
      if (in.peek() == '<') {
        in.get();
        t.type = T::DICT_OPEN;
        break;
      }
      t = hex_string(in, std::move(t), limits);
      break;
    case '>':
      if (in.peek() != '>') return bad(std::move(t), in, "a stray '>'");
      in.get();
      t.type = T::DICT_CLOSE;
      break;
    case '[': t.type = T::ARRAY_OPEN; break;
    case ']': t.type = T::ARRAY_CLOSE; break;
    case '/': t = name(in, std::move(t), limits); break;
    default:
      if (!is_regular(c)) return bad(std::move(t), in, std::string("a stray '") + static_cast<char>(c) + "'");
      t = word(in, std::move(t), c, limits);
  }
  t.end = in.pos();
  return t;
}

}  // namespace pdfsig::syntax
