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
// and the 9 octets of the signedData OID, however long their headers.
constexpr std::size_t PEEK = 2 * der::kBerMaxHeader + 9;

// One layer: the signedData ContentInfo at the start of `source` (bytes
// after it are ignored) read as validation reads it, its eContent's bytes
// handed to `each` as the walk reads them. An envelope that does not
// decode throws CmsFormatError.
Content unwrap(const ByteSource& source, const std::function<void(Run)>& each, const std::function<bool()>& wanted) {
  BerCursor c(source, {0, source.size()});
  BerElement outer = open_content_info(c);
  ContentRuns runs{each, wanted};
  std::vector<pathval::Cert> certificates;
  ContentInfo envelope = read_envelope(c, outer, &runs, certificates);
  if (!envelope.signed_data) throw P7mError(Kind::NOT_SIGNED, "not a signedData ContentInfo");
  if (!envelope.signed_data->econtent) throw P7mError(Kind::DETACHED, "no embedded content");
  return std::move(*envelope.signed_data->econtent);
}

// The content begins like a ContentInfo of type signedData: a SEQUENCE
// whose first element is that OID. Whether it is another layer is left to
// is_inner_envelope: this only spares the copy of what cannot be one.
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
    layers.push_back({&file, unwrap(file, std::ref(walk), [&] { return walk.wanted(); })});
    if (walk.finish()) return;
  }
  for (int layer = 2;; ++layer) {
    if (layer > max_layers) {
      throw P7mError(Kind::TOO_DEEP, "more than " + std::to_string(max_layers) + " envelopes inside each other");
    }
    const Layer& outer = layers.back();
    const ByteSource& source = sources.emplace_back(*outer.source, outer.content);
    std::optional<Content> content;
    // Held back as a possible envelope: another layer only by the rule
    // validation descends by.
    LayerWalk walk(sink);
    if (is_inner_envelope(source)) {
      try {
        content = unwrap(source, std::ref(walk), [&] { return walk.wanted(); });
      } catch (const FormatError&) {
      } catch (const der::Error&) {
      }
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
