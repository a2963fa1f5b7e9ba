/*
 * Walks BER data held in a ByteSource one element at a time, without loading it whole. The cursor
 * keeps a position and a stack of open containers; next() moves past a header only, and the caller
 * then enters, skips or reads the element. Headers come through header_at and the block cache in
 * fill, while contents are read straight from the source. Indefinite lengths are resolved by
 * scanning ahead for the matching end-of-contents, and faults found in the elements tell a cut
 * from damage or a misplaced part.
 */
#include <algorithm>
#include <string>

#include "pdfsig/validate.h"

namespace pdfsig {
namespace {

constexpr std::size_t CACHE_SIZE = 64 * 1024;
using Fault = CmsFormatError::Fault;

// The header reader lets universal tag 0 through only as 00 00.
bool is_eoc(const BerElement& e) { return e.tag.cls == der::Class::UNIVERSAL && e.tag.number == 0; }

[[noreturn]] void fail(Fault fault, const std::string& what) { throw CmsFormatError(fault, what); }

}  // namespace

std::string describe(const der::Tag& t) {
  // Indexed by the numeric value of the class, so the order must follow the enum. A context tag
  // prints as [0], a universal one as [UNIVERSAL 16].
  static const char* const classes[] = {"UNIVERSAL", "APPLICATION", "", "PRIVATE"};
  std::string s = "[";
  if (t.cls != der::Class::CONTEXT) s += std::string(classes[static_cast<int>(t.cls)]) + " ";
  return s + std::to_string(t.number) + "]";
}

BerCursor::BerCursor(const ByteSource& source, Extent range) : source_(source), pos_(range.offset) {
  // The subtraction avoids the overflow that offset + length could hit: with 100 bytes, offset 90
  // and length 20, 20 > 10 throws.
  if (range.offset > source.size() || range.length > source.size() - range.offset) {
    throw FormatError("range outside the data");
  }
  // The bottom entry stands for the whole range. leave() refuses to pop it, and short_of()
  // compares against its limit.
  stack_.push_back({range.end(), range.end()});
}

CmsFormatError::Fault BerCursor::short_of(std::uint64_t limit) const {
  // Running into the end of the bytes given is a cut; into the end of an
  // element, a part missing or longer than its container.
  return limit == stack_.front().limit ? Fault::CUT_SHORT : Fault::DAMAGED;
}

void BerCursor::fill(std::uint64_t pos, std::size_t n, std::uint8_t* out) {
  if (pos < cache_offset_ || pos + n > cache_offset_ + cache_.size()) {
    std::uint64_t avail = source_.size() > pos ? source_.size() - pos : 0;
    if (avail < n) fail(Fault::CUT_SHORT, "truncated data");
    // The new window starts at pos: in 100000 bytes with 0 to 65536 cached, asking for 16 bytes at
    // 65530 loads the remaining 34470 bytes from there.
    cache_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(CACHE_SIZE, n), avail)));
    cache_offset_ = pos;
    source_.read(pos, {reinterpret_cast<std::uint8_t*>(cache_.data()), cache_.size()});
  }
  std::copy_n(cache_.data() + (pos - cache_offset_), n, reinterpret_cast<char*>(out));
}

BerElement BerCursor::header_at(std::uint64_t pos, std::uint64_t limit) {
  if (pos >= limit) {
    fail(short_of(limit) == Fault::CUT_SHORT ? Fault::CUT_SHORT : Fault::MISPLACED,
         "truncated data: an element was expected at " + std::to_string(pos));
  }
  std::uint8_t h[der::kBerMaxHeader];
  std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof h, limit - pos));
  fill(pos, avail, h);
  der::Header header;
  try {
    header = der::read_ber_header({h, avail}, 0, avail);
  } catch (const der::Error& e) {
    // The decoder running out of bytes counts as a cut only when the container left less than a
    // full header's room. The test depends on the word "truncated" in the der::Error text.
    bool cut = avail < sizeof h && std::string_view(e.what()).find("truncated") != std::string_view::npos;
    fail(cut ? short_of(limit) : Fault::DAMAGED, std::string(e.what()) + " at " + std::to_string(pos));
  }
  BerElement e;
  e.tag = header.tag;
  e.offset = pos;
  e.content = pos + header.content_offset;
  if (header.indefinite) return e;
  if (e.content > limit || header.length > limit - e.content) {
    fail(short_of(limit), "element of " + std::to_string(header.length) + " bytes at " + std::to_string(pos) +
                              " goes past the end of its container");
  }
  e.length = header.length;
  return e;
}

// Expects pos just past the header of an open indefinite element and returns the position after
// its end-of-contents. Elements of known length are jumped over unread; nested indefinite ones
// raise depth, which together with the open containers is held to MAX_DEPTH.
std::uint64_t BerCursor::scan_indefinite(std::uint64_t pos, std::uint64_t limit) {
  int depth = 1;
  while (depth > 0) {
    BerElement h = header_at(pos, limit);
    if (is_eoc(h)) {
      --depth;
      pos = h.content;
    } else if (!h.length) {
      if (++depth + static_cast<int>(stack_.size()) > MAX_DEPTH) fail(Fault::TOO_DEEP, "elements nested too deeply");
      pos = h.content;
    } else {
      pos = h.content + *h.length;
    }
  }
  return pos;
}

// Only peeks. An indefinite container that reaches its limit without an end-of-contents throws
// instead of answering true.
bool BerCursor::at_end() {
  const Container& top = stack_.back();
  if (top.end) return pos_ >= *top.end;
  BerElement h = header_at(pos_, top.limit);  // an indefinite container must end with end-of-contents
  return is_eoc(h);
}

// Leaves the cursor on the element's contents, not behind them: without enter, skip or a read, the
// following next() would take those contents for elements.
BerElement BerCursor::next() {
  const Container& top = stack_.back();
  if (top.end && pos_ >= *top.end) fail(Fault::MISPLACED, "unexpected end of a structure at " + std::to_string(pos_));
  BerElement e = header_at(pos_, top.end ? *top.end : top.limit);
  if (is_eoc(e)) fail(Fault::MISPLACED, "unexpected end-of-contents at " + std::to_string(pos_));
  pos_ = e.content;
  return e;
}

BerElement BerCursor::next(const der::Tag& tag) {
  BerElement e = next();
  if (!(e.tag == tag)) {
    fail(Fault::MISPLACED,
         "expected " + describe(tag) + ", found " + describe(e.tag) + " at " + std::to_string(e.offset));
  }
  return e;
}

bool BerCursor::next_is(const der::Tag& tag) {
  if (at_end()) return false;
  const Container& top = stack_.back();
  return header_at(pos_, top.end ? *top.end : top.limit).tag == tag;
}

bool BerCursor::starts_with_sequence() {
  if (pos_ >= limit()) return false;
  std::uint8_t first = 0;
  fill(pos_, 1, &first);
  return first == 0x30;
}

void BerCursor::enter(const BerElement& e) {
  if (!e.tag.constructed) fail(Fault::MISPLACED, "expected a constructed element at " + std::to_string(e.offset));
  if (static_cast<int>(stack_.size()) >= MAX_DEPTH) fail(Fault::TOO_DEEP, "elements nested too deeply");
  // An indefinite element has no end of its own yet, so it borrows the limit of the container
  // around it.
  std::uint64_t limit = e.length ? e.content + *e.length : stack_.back().limit;
  stack_.push_back({e.length ? std::optional<std::uint64_t>(e.content + *e.length) : std::nullopt, limit});
  pos_ = e.content;
}

void BerCursor::leave() {
  if (stack_.size() <= 1) throw FormatError("no structure to leave");
  const Container& top = stack_.back();
  // Unread elements are passed over. In an indefinite container the cursor must stand on a header
  // here, since the scan starts at pos_.
  pos_ = top.end ? *top.end : scan_indefinite(pos_, top.limit);
  stack_.pop_back();
}

std::uint64_t BerCursor::end_of(const BerElement& e) {
  if (e.length) return e.content + *e.length;
  return scan_indefinite(e.content, stack_.back().limit);
}

void BerCursor::skip(const BerElement& e) { pos_ = end_of(e); }

// For callers that already have the end from end_of(), which spares a second scan of an indefinite
// element.
void BerCursor::skip_to_end(const BerElement& e, std::uint64_t end) {
  if (end < e.content || end > stack_.back().limit) {
    fail(short_of(stack_.back().limit),
         "element at " + std::to_string(e.offset) + " goes past the end of its container");
  }
  pos_ = end;
}

std::string BerCursor::read(const BerElement& e, std::size_t max) {
  std::uint64_t end = end_of(e);
  if (end - e.offset > max) fail(Fault::TOO_LARGE, "element at " + std::to_string(e.offset) + " too large");
  std::string out = source_.read_string({e.offset, end - e.offset});
  pos_ = end;
  return out;
}

std::string BerCursor::read_content(const BerElement& e, std::size_t max) {
  if (!e.tag.constructed) {
    if (*e.length > max) fail(Fault::TOO_LARGE, "element at " + std::to_string(e.offset) + " too large");
    std::string out = source_.read_string({e.content, *e.length});
    pos_ = e.content + *e.length;
    return out;
  }
  // A constructed string: its primitive pieces joined.
  std::string out;
  std::size_t base = stack_.size();
  enter(e);
  while (stack_.size() > base) {
    if (at_end()) {
      leave();
      continue;
    }
    BerElement piece = next();
    if (piece.tag.number != e.tag.number || piece.tag.cls != e.tag.cls) {
      fail(Fault::DAMAGED, "mixed pieces in a string at " + std::to_string(piece.offset));
    }
    if (piece.tag.constructed) {
      enter(piece);
      continue;
    }
    // out never exceeds max, so the subtraction cannot wrap: with max 1024 and 1000 bytes joined,
    // a piece of 30 fails against 24.
    if (*piece.length > max - out.size())
      fail(Fault::TOO_LARGE, "element at " + std::to_string(e.offset) + " too large");
    out += source_.read_string({piece.content, *piece.length});
    pos_ = piece.content + *piece.length;
  }
  return out;
}

}  // namespace pdfsig
