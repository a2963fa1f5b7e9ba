// A .p7m in PEM armour: the envelope's DER as base64 between BEGIN and END
// lines, as `openssl cms -outform PEM` writes it.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "crypto/crypto.h"
#include "pdfsig/pdfsig.h"
#include "text/ascii.h"

namespace pdfsig {
namespace {

using Fault = CmsFormatError::Fault;

// Serves both as the size of one read from the source and as the cap on one decoder call, whose
// length argument is an int.
constexpr std::size_t BLOCK = 1 << 20;
constexpr std::size_t MAX_MARKER_LINE = 256;
constexpr std::string_view BEGIN = "-----BEGIN ";
constexpr std::string_view DASHES = "-----";
// The names under which CMS and PKCS#7 envelopes are armoured.
constexpr std::array<std::string_view, 3> NAMES = {"PKCS7", "CMS", "PKCS #7 SIGNED DATA"};

// The blanks around the armour and after its marker lines.
constexpr std::string_view BLANKS = " \t\r\n";
bool is_space(char c) { return BLANKS.find(c) != std::string_view::npos; }

// Base64 decoded as it streams by.
class Decoder {
 public:
  Decoder() : ctx_(EVP_ENCODE_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    EVP_DecodeInit(ctx_.get());
  }
  // Appends to `out`. A group of four characters may straddle two calls: the context keeps the
  // incomplete part until the next call or finish().
  void update(std::string_view text, std::string& out) {
    while (!text.empty()) {
      std::size_t n = std::min<std::size_t>(text.size(), BLOCK);
      std::size_t at = out.size();
      // Room for the worst case: three bytes per four characters, plus slack for what the context
      // still held from earlier calls. A full block of 1048576 characters gets 786432 + 80 bytes;
      // the second resize cuts this back to what was written.
      out.resize(at + n / 4 * 3 + 80);
      int written = 0;
      int rc = EVP_DecodeUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(out.data() + at), &written,
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(n));
      out.resize(at + static_cast<std::size_t>(std::max(written, 0)));
      // Zero is no error: it reports the end of the base64 data, such as after padding.
      if (rc < 0) fail();
      text.remove_prefix(n);
    }
  }
  void finish(std::string& out) {
    unsigned char rest[80];
    int written = 0;
    if (EVP_DecodeFinal(ctx_.get(), rest, &written) < 0) fail();
    out.append(reinterpret_cast<const char*>(rest), static_cast<std::size_t>(written));
  }

 private:
  [[noreturn]] static void fail() {
    // The error queue belongs to the thread, so entries left here could be taken for the failure
    // of a later OpenSSL call.
    ERR_clear_error();
    throw CmsFormatError(Fault::BAD_ARMOUR, "the PEM armour holds no valid base64");
  }
  crypto::Owned<EVP_ENCODE_CTX> ctx_;
};

}  // namespace

// No value means the source does not start as armour; once BEGIN is seen, every defect throws
// instead.
std::optional<std::string> pem_envelope(const ByteSource& source) {
  // Leading blanks count too: the BEGIN line must end within these 320 bytes.
  std::string head = source.read_string({0, std::min<std::uint64_t>(source.size(), MAX_MARKER_LINE + 64)});
  std::size_t start = 0;
  while (start < head.size() && is_space(head[start])) ++start;
  if (std::string_view(head).substr(start, BEGIN.size()) != BEGIN) return std::nullopt;

  std::size_t eol = head.find_first_of("\r\n", start);
  if (eol == std::string::npos) throw CmsFormatError(Fault::BAD_ARMOUR, "the PEM armour's BEGIN line has no end");
  std::string_view line = text::trim(std::string_view(head).substr(start, eol - start), BLANKS);
  if (!line.ends_with(DASHES) || line.size() < BEGIN.size() + DASHES.size()) {
    throw CmsFormatError(Fault::BAD_ARMOUR, "the PEM armour's BEGIN line is malformed");
  }
  // "-----BEGIN CMS-----" has 19 characters: 19 - 11 - 5 leaves the 3 of "CMS".
  std::string_view name = line.substr(BEGIN.size(), line.size() - BEGIN.size() - DASHES.size());
  if (std::find(NAMES.begin(), NAMES.end(), name) == NAMES.end()) {
    throw CmsFormatError(Fault::NOT_CMS, "the PEM armour holds \"" + std::string(name) + "\", not a CMS envelope");
  }
  const std::string end_line = "-----END " + std::string(name) + "-----";

  // The lines after it: base64, up to the END line. A line that starts with
  // a dash is a marker; it is gathered whole and must be the END line.
  Decoder decoder;
  std::string der;
  std::string marker;
  // This state outlives a block, so an END line split between two reads is still gathered whole.
  bool in_marker = false, line_start = true;
  std::string block;
  // Starts at the line break that ends BEGIN, which the decoder skips as white space.
  for (std::uint64_t pos = eol; pos < source.size();) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, source.size() - pos));
    block.resize(n);
    source.read(pos, {reinterpret_cast<std::uint8_t*>(block.data()), n});
    pos += n;
    for (std::size_t i = 0; i < n; ++i) {
      char c = block[i];
      if (in_marker) {
        if (c == '\r' || c == '\n') {
          if (text::trim(marker, BLANKS) != end_line)
            throw CmsFormatError(Fault::BAD_ARMOUR, "the PEM armour has no END line of its own");
          decoder.finish(der);
          // Whatever follows the END line is ignored.
          return der;
        }
        if (marker.size() >= MAX_MARKER_LINE)
          throw CmsFormatError(Fault::BAD_ARMOUR, "the PEM armour has no END line of its own");
        marker += c;
        continue;
      }
      if (line_start && c == '-') {
        // Only the text before the dash is decoded. `in_marker` is never cleared, so this block is
        // not passed to the decoder again below.
        decoder.update(std::string_view(block).substr(0, i), der);
        in_marker = true;
        marker = c;
        continue;
      }
      // The decoder would take a dash for the end of the data and not report it.
      if (c == '-') throw CmsFormatError(Fault::BAD_ARMOUR, "the PEM armour holds no valid base64");
      line_start = c == '\r' || c == '\n';
    }
    if (!in_marker) decoder.update(block, der);
  }
  // The END line may close the file without a line break.
  if (in_marker && text::trim(marker, BLANKS) == end_line) {
    decoder.finish(der);
    return der;
  }
  throw CmsFormatError(Fault::BAD_ARMOUR, "the PEM armour has no END line");
}

}  // namespace pdfsig
