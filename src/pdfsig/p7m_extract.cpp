// The signed content of a .p7m: envelope after envelope down to the
// innermost content, streamed as it is read, verifying nothing.
#include <deque>
#include <functional>

#include "crypto/crypto.h"
#include "pdfsig/validate.h"

namespace pdfsig {
namespace {

using Run = std::span<const std::uint8_t>;
using Kind = P7mError::Kind;

// Enough for the identifier and length octets of a SEQUENCE and of an OID
// (at most 15 each) and the 9 octets of the signedData OID.
constexpr std::size_t PEEK = 64;

std::string oid_text(std::string_view encoded) {
  return der::oid_to_string({reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()});
}

// One layer: the signedData ContentInfo at the start of `source` (bytes
// after it are ignored) read down to its eContent, whose bytes go to `each`
// as the walk reads them. After the content only the end of the containers
// around it is looked at: an envelope that holds more there is refused, as
// validation refuses it.
Content unwrap(const ByteSource& source, const std::function<void(Run)>& each, const std::function<bool()>& wanted) {
  BerCursor c(source, {0, source.size()});
  c.enter(open_content_info(c));
  if (oid_text(c.read_content(c.next(der::OID), 64)) != crypto::oid::SIGNED_DATA) {
    throw P7mError(Kind::NOT_SIGNED, "not a signedData ContentInfo");
  }
  c.enter(c.next(der::context(0, true)));
  c.enter(c.next(der::SEQUENCE));  // SignedData
  c.skip(c.next(der::INTEGER));
  c.skip(c.next(der::SET));
  c.enter(c.next(der::SEQUENCE));  // EncapsulatedContentInfo
  c.skip(c.next(der::OID));
  if (c.at_end()) throw P7mError(Kind::DETACHED, "no embedded content");
  c.enter(c.next(der::context(0, true)));
  BerElement octets = c.next();
  if (octets.tag.cls != der::Class::UNIVERSAL || octets.tag.number != der::OCTET_STRING.number) {
    throw FormatError("eContent is not an OCTET STRING");
  }
  Content content = walk_content(c, octets, each, wanted);
  leave_content(c);
  leave_encapsulated(c);
  return content;
}

// The content begins like a ContentInfo of type signedData: a SEQUENCE
// whose first element is that OID. Whether all of it decodes is left to
// unwrapping it.
bool looks_signed(der::View prefix) {
  try {
    der::Header seq = der::read_ber_header(prefix, 0, prefix.size());
    if (!(seq.tag == der::SEQUENCE)) return false;
    der::Header oid = der::read_ber_header(prefix, seq.content_offset, prefix.size());
    if (!(oid.tag == der::OID) || oid.indefinite || oid.length > prefix.size() - oid.content_offset) return false;
    return der::oid_to_string(prefix.subspan(oid.content_offset, oid.length)) == crypto::oid::SIGNED_DATA;
  } catch (const der::Error&) {
    return false;
  }
}

// Watches a layer's content go by: its first bytes tell whether it is
// another envelope (then it is held back, to be unwrapped in turn) or the
// content to extract (then it is written as it streams by).
class LayerWalk {
 public:
  explicit LayerWalk(ContentSink& sink) : sink_(sink) {}

  void operator()(Run run) {
    if (state_ == State::UNDECIDED) {
      std::size_t take = std::min(run.size(), PEEK - prefix_.size());
      prefix_.insert(prefix_.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(take));
      run = run.subspan(take);
      if (prefix_.size() < PEEK) return;
      decide();
    }
    if (state_ == State::COPY && !run.empty()) sink_.write(run);
  }
  // Whether more of the content is wanted: not once it looks like another
  // envelope, which is read again as a layer of its own.
  bool wanted() const { return state_ != State::HOLD; }
  // After the walk: true when the content was written, false when it looks
  // like another envelope.
  bool finish() {
    if (state_ == State::UNDECIDED) decide();
    return state_ == State::COPY;
  }

 private:
  enum class State { UNDECIDED, COPY, HOLD };
  void decide() {
    state_ = looks_signed(prefix_) ? State::HOLD : State::COPY;
    if (state_ == State::COPY && !prefix_.empty()) sink_.write(prefix_);
  }

  ContentSink& sink_;
  std::vector<std::uint8_t> prefix_;
  State state_ = State::UNDECIDED;
};

// The whole content of a layer, again, from its source.
void copy_content(const ByteSource& source, const Content& content, ContentSink& sink) {
  ContentReader reader(source, content);
  for (Run run = reader.next(); !run.empty(); run = reader.next()) sink.write(run);
}

// A layer that was unwrapped: its content, read in place.
struct Layer {
  const ByteSource* source;
  Content content;
};

}  // namespace

void stream_p7m_content(const ByteSource& file, ContentSink& sink, int max_layers) {
  std::deque<Layer> layers;
  std::deque<ContentSource> sources;
  {
    LayerWalk walk(sink);
    try {
      layers.push_back({&file, unwrap(file, std::ref(walk), [&] { return walk.wanted(); })});
    } catch (const P7mError&) {
      throw;
    } catch (const FormatError& e) {
      throw P7mError(Kind::MALFORMED, e.what());
    } catch (const der::Error& e) {
      throw P7mError(Kind::MALFORMED, e.what());
    }
    if (walk.finish()) return;
  }
  for (int layer = 2;; ++layer) {
    if (layer > max_layers) {
      throw P7mError(Kind::TOO_DEEP, "more than " + std::to_string(max_layers) + " envelopes inside each other");
    }
    const Layer& outer = layers.back();
    const ByteSource& source = sources.emplace_back(*outer.source, outer.content);
    LayerWalk walk(sink);
    std::optional<Content> content;
    try {
      content = unwrap(source, std::ref(walk), [&] { return walk.wanted(); });
    } catch (const FormatError&) {
    } catch (const der::Error&) {
    }
    if (!content) {
      // An inner layer that does not unwrap is the content.
      sink.restart();
      copy_content(*outer.source, outer.content, sink);
      return;
    }
    layers.push_back({&source, std::move(*content)});
    if (walk.finish()) return;
  }
}

}  // namespace pdfsig
