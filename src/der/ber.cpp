/*
 * Reads BER elements as offsets into one buffer and joins an OCTET STRING split into pieces. Both
 * ber_element and ber_children rely on element_within to find where an element ends, so a
 * BerElement has meaning only beside the buffer it was read from. The two OCTET STRING functions
 * share walk_octet_string; the join walks twice, first to check, then to move.
 */
#include <cstring>

#include "der/der.h"
#include "der/header.h"

namespace der {
namespace {

using detail::Header;

// Hides der::read_ber_header inside this unnamed namespace. Unlike that one, it throws when a
// definite length runs past `limit`, so the offset sums below stay in range.
Header read_ber_header(View data, std::size_t pos, std::size_t limit) {
  return detail::read_header(data, pos, limit, false);
}

// Needs pos <= limit, or the unsigned subtraction wraps. With fewer than two octets left it gives
// false, and the header read that follows throws.
bool at_end_of_contents(View data, std::size_t pos, std::size_t limit) {
  return limit - pos >= 2 && data[pos] == 0 && data[pos + 1] == 0;
}

BerElement element_within(View data, std::size_t pos, std::size_t limit) {
  Header h = read_ber_header(data, pos, limit);
  if (h.tag.cls == Class::UNIVERSAL && h.tag.number == 0) throw Error("BER: end-of-contents where an element belongs");
  BerElement e;
  e.tag = h.tag;
  e.offset = pos;
  e.content_offset = h.content_offset;
  e.indefinite = h.indefinite;
  if (!h.indefinite) {
    e.content_length = h.length;
    e.end = h.content_offset + h.length;
    return e;
  }
  // Find the matching end-of-contents octets, counting the nesting of the
  // indefinite-length elements inside.
  std::size_t p = h.content_offset;
  int depth = 1;
  while (true) {
    if (at_end_of_contents(data, p, limit)) {
      p += 2;
      if (--depth == 0) break;
      continue;
    }
    // A definite-length element is skipped whole, so zeros in its contents never count as an end.
    // For 30 80 04 01 AA 00 00 at 0, p goes 2, 5, 7: end is 7 and content_length 3.
    Header c = read_ber_header(data, p, limit);
    if (c.indefinite) {
      if (++depth > kBerMaxDepth) throw Error("BER: nesting too deep");
      p = c.content_offset;
    } else {
      p = c.content_offset + c.length;
    }
  }
  e.end = p;
  e.content_length = p - 2 - h.content_offset;
  return e;
}

}  // namespace

BerElement ber_element(View data, std::size_t pos) { return element_within(data, pos, data.size()); }

std::vector<BerElement> ber_children(View data, const BerElement& parent) {
  if (!parent.tag.constructed) throw Error("BER: constructed element expected");
  std::vector<BerElement> out;
  // Stops short of the parent's own end-of-contents, so a 00 00 met in the loop is misplaced and
  // throws.
  std::size_t limit = parent.content_offset + parent.content_length;
  for (std::size_t p = parent.content_offset; p < limit;) {
    out.push_back(element_within(data, p, limit));
    p = out.back().end;
  }
  return out;
}

namespace {

// Walks the pieces of an OCTET STRING in encoding order; `piece` sees the
// contents range of each primitive piece.
template <typename Piece>
void walk_octet_string(View data, const BerElement& e, Piece piece) {
  if (e.tag.cls != Class::UNIVERSAL || e.tag.number != OCTET_STRING.number) {
    throw Error("BER: OCTET STRING expected");
  }
  if (!e.tag.constructed) {
    piece(e.content_offset, e.content_length);
    return;
  }
  // Each open constructed piece leaves its end (or, when indefinite, a
  // marker) on a small stack.
  constexpr std::size_t kIndefinite = SIZE_MAX;
  std::vector<std::size_t> ends;
  ends.push_back(e.indefinite ? kIndefinite : e.content_offset + e.content_length);
  std::size_t limit = e.end;
  std::size_t p = e.content_offset;
  while (!ends.empty()) {
    if (ends.back() != kIndefinite) {
      if (p == ends.back()) {
        // Several pieces may end at the same p, so the enclosing one is tested next: in 24 06 24
        // 04 04 02 AA BB both close at 8.
        ends.pop_back();
        continue;
      }
      // Happens when an indefinite piece, bounded only by `limit`, closed beyond the end of the
      // definite piece around it.
      if (p > ends.back()) throw Error("BER: piece longer than its string");
    } else if (at_end_of_contents(data, p, limit)) {
      p += 2;
      ends.pop_back();
      continue;
    }
    std::size_t piece_limit = ends.back() == kIndefinite ? limit : ends.back();
    Header h = read_ber_header(data, p, piece_limit);
    if (h.tag.cls != Class::UNIVERSAL || h.tag.number != OCTET_STRING.number) {
      throw Error("BER: constructed OCTET STRING holds another type");
    }
    if (h.tag.constructed) {
      // Definite pieces count too, unlike in element_within, as each takes a stack entry.
      if (ends.size() >= static_cast<std::size_t>(kBerMaxDepth)) throw Error("BER: nesting too deep");
      ends.push_back(h.indefinite ? kIndefinite : h.content_offset + h.length);
      p = h.content_offset;
    } else {
      piece(h.content_offset, h.length);
      p = h.content_offset + h.length;
    }
  }
}

}  // namespace

std::size_t ber_octet_string_length(View data, const BerElement& e) {
  std::size_t n = 0;
  walk_octet_string(data, e, [&](std::size_t, std::size_t len) { n += len; });
  return n;
}

std::size_t ber_join_octet_string(std::span<std::uint8_t> data, const BerElement& e) {
  View view(data.data(), data.size());
  ber_octet_string_length(view, e);
  // Every header is at least two octets, so the write position never passes
  // the read one.
  std::size_t w = e.offset;
  // For 24 80 04 02 AA BB 04 01 CC 00 00 at 0, two octets go to 0 and one to 2, and 3 is returned.
  // Source and target may overlap, hence memmove.
  walk_octet_string(view, e, [&](std::size_t offset, std::size_t len) {
    std::memmove(data.data() + w, data.data() + offset, len);
    w += len;
  });
  return w - e.offset;
}

}  // namespace der
