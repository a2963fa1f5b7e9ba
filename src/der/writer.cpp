/*
 * Builds DER elements as byte strings, from the inside out: a length stands in front of its
 * contents, so inner elements are finished before the one around them. The builders for single
 * types work out only the contents octets, and encode puts the header from encode_header before
 * them. concat joins finished elements for sequence, while set_of sorts them first. Nothing is
 * shared between calls, and input that cannot be encoded ends in an Error.
 */
#include "der/der.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>

namespace der {

// The first octet holds the class in its top two bits, 0x20 for constructed and the tag number in
// the low five bits, if it is below 31.
Bytes encode_header(const Tag& tag, std::uint64_t length) {
  Bytes out;
  std::uint8_t first = static_cast<std::uint8_t>(static_cast<std::uint8_t>(tag.cls) << 6);
  if (tag.constructed) first |= 0x20;
  if (tag.number < 0x1F) {
    out.push_back(static_cast<std::uint8_t>(first | tag.number));
  } else {
    out.push_back(static_cast<std::uint8_t>(first | 0x1F));
    // Higher numbers follow in groups of seven bits, lowest first here and written out in reverse;
    // five groups hold 32 bits. Number 201 gives 0x49 and 0x01, written as 0x81 0x49: the high bit
    // marks all but the last octet.
    std::uint8_t groups[5];
    int n = 0;
    for (std::uint32_t v = tag.number; v; v >>= 7) groups[n++] = v & 0x7F;
    while (n > 0) {
      --n;
      out.push_back(static_cast<std::uint8_t>(groups[n] | (n ? 0x80 : 0)));
    }
  }
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    // DER wants the shortest length form, so only the octets needed are counted. Length 300 gives
    // n = 2 and the octets 0x82 0x01 0x2C.
    int n = 0;
    for (std::uint64_t v = length; v; v >>= 8) ++n;
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  return out;
}

Bytes encode(const Tag& tag, View contents) {
  Bytes out = encode_header(tag, contents.size());
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes concat(std::initializer_list<View> parts) {
  std::size_t n = 0;
  for (View p : parts) n += p.size();
  Bytes out;
  out.reserve(n);
  for (View p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes sequence(std::initializer_list<View> elements) { return encode(SEQUENCE, concat(elements)); }

// Takes the elements by value because it sorts them; duplicates are kept. The result does not
// depend on the order the caller collected them in.
Bytes set_of(std::vector<Bytes> elements, const Tag& tag) {
  // X.690 11.6: compared as octet strings, the shorter padded with zero octets.
  std::sort(elements.begin(), elements.end(), [](const Bytes& a, const Bytes& b) {
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
      if (x != y) return x < y;
    }
    return false;
  });
  Bytes contents;
  for (const Bytes& e : elements) contents.insert(contents.end(), e.begin(), e.end());
  return encode(tag, contents);
}

// The element keeps its own header inside the new one, unlike in implicit_tag.
Bytes explicit_tag(std::uint32_t number, View element) { return encode(context(number, true), element); }

// Replaces the element's header and keeps only its value. The constructed bit comes from the new
// tag, so the caller must set it to suit the contents.
Bytes implicit_tag(const Tag& tag, View element) {
  Tlv t = parse_single(element);
  return encode(tag, t.value);
}

Bytes oid(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = dotted.find('.', pos);
    std::string_view part = dotted.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    std::uint64_t v = 0;
    // Reading into an unsigned value refuses signs, and the end check refuses trailing characters;
    // a number beyond 64 bits comes back as an error code.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
      throw Error("DER: bad object identifier text");
    }
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // The first two arcs share one number, 40 * first + second, which can be split again only if the
  // second stays below 40 under 0 and 1. The last test keeps 2 * 40 + second from overflowing.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
      arcs[1] > UINT64_MAX - 80) {
    throw Error("DER: bad object identifier text");
  }
  Bytes contents;
  auto put = [&](std::uint64_t v) {
    std::uint8_t groups[10];
    int n = 0;
    // Runs at least once, so that an arc of 0 still gives one octet. For 1.2.840 the contents are
    // 0x2A, then 0x86 0x48.
    do {
      groups[n++] = v & 0x7F;
      v >>= 7;
    } while (v);
    while (n > 0) {
      --n;
      contents.push_back(static_cast<std::uint8_t>(groups[n] | (n ? 0x80 : 0)));
    }
  };
  put(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return encode(OID, contents);
}

Bytes integer(std::int64_t value) {
  Bytes contents;
  auto v = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i) contents.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  // Drop leading octets that only repeat the sign.
  std::size_t skip = 0;
  // The last octet always stays, so 0 is 00 and -1 is FF. 128 stays 00 80, because without the
  // zero it would read as -128.
  while (skip + 1 < contents.size() &&
         ((contents[skip] == 0x00 && !(contents[skip + 1] & 0x80)) ||
          (contents[skip] == 0xFF && (contents[skip + 1] & 0x80)))) {
    ++skip;
  }
  return encode(INTEGER, View(contents).subspan(skip));
}

Bytes integer_unsigned(View big_endian) {
  std::size_t skip = 0;
  while (skip < big_endian.size() && big_endian[skip] == 0) ++skip;
  View m = big_endian.subspan(skip);
  Bytes contents;
  // An INTEGER is signed: a magnitude with its top bit set needs a zero octet in front to stay
  // positive. Empty or all-zero input becomes the single octet 0.
  if (m.empty() || (m[0] & 0x80)) contents.push_back(0);
  contents.insert(contents.end(), m.begin(), m.end());
  return encode(INTEGER, contents);
}

Bytes octet_string(View contents) { return encode(OCTET_STRING, contents); }

Bytes null() { return encode(NULL_, {}); }

Bytes utf8_string(std::string_view text) {
  return encode(UTF8_STRING, View(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes utc_time(std::time_t t) {
  std::tm tm{};
  // tm_year counts from 1900, so this admits 1950 to 2049, the span that two-digit years can tell
  // apart.
  if (!gmtime_r(&t, &tm) || tm.tm_year < 50 || tm.tm_year >= 150) {
    throw Error("DER: time outside the UTCTime range");
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return encode(UTC_TIME, View(reinterpret_cast<const std::uint8_t*>(buf), 13));
}

Bytes generalized_time(std::time_t t) {
  std::tm tm{};
  if (!gmtime_r(&t, &tm) || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) {
    throw Error("DER: time outside the GeneralizedTime range");
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  return encode(GENERALIZED_TIME, View(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)));
}

// Dates before 1950 or after 2049 take the four-digit form. If gmtime_r fails, generalized_time
// meets the same failure and throws.
Bytes time(std::time_t t) {
  std::tm tm{};
  if (gmtime_r(&t, &tm) && tm.tm_year >= 50 && tm.tm_year < 150) return utc_time(t);
  return generalized_time(t);
}

}  // namespace der
