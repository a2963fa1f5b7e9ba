#include "quervel/signer/extract.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "der/der.h"
#include "pdfsig/pdfsig.h"
#include "pdfsig/validate.h"

namespace quervel::signer {
namespace {

using pdfsig::BerCursor;
using pdfsig::BerElement;
using pdfsig::ByteSource;
using pdfsig::Content;
using pdfsig::FormatError;
using Run = std::span<const std::uint8_t>;

// Enough for the identifier and length octets of a SEQUENCE and of an OID
// (at most 15 each) and the 9 octets of the signedData OID.
constexpr std::size_t kPeek = 64;

std::string oid_text(std::string_view encoded) {
  return der::oid_to_string({reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()});
}

// One layer: the signedData ContentInfo at the start of `source` (bytes
// after it are ignored) read down to its eContent, whose bytes go to `each`
// as the walk reads them. Nothing after the content is looked at.
Content unwrap(const ByteSource& source, const std::function<void(Run)>& each) {
  BerCursor c(source, {0, source.size()});
  c.enter(pdfsig::open_content_info(c));
  if (oid_text(c.read_content(c.next(der::OID), 64)) != crypto::oid::SIGNED_DATA) {
    throw EnvelopeError("Not a signed CMS/PKCS#7 file.");
  }
  c.enter(c.next(der::context(0, true)));
  c.enter(c.next(der::SEQUENCE));  // SignedData
  c.skip(c.next(der::INTEGER));
  c.skip(c.next(der::SET));
  c.enter(c.next(der::SEQUENCE));  // EncapsulatedContentInfo
  c.skip(c.next(der::OID));
  if (c.at_end()) throw EnvelopeError("P7M contains a detached signature (no embedded content).");
  c.enter(c.next(der::context(0, true)));
  BerElement octets = c.next();
  if (octets.tag.cls != der::Class::UNIVERSAL || octets.tag.number != der::OCTET_STRING.number) {
    throw FormatError("eContent is not an OCTET STRING");
  }
  return pdfsig::walk_content(c, octets, each);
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

// Where the content goes, from its start; restart() drops what was written.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Run run) = 0;
  virtual void restart() = 0;
};

// Watches a layer's content go by: its first bytes tell whether it is
// another envelope (then it is held back, to be unwrapped in turn) or the
// content to extract (then it is written as it streams by).
class LayerWalk {
 public:
  explicit LayerWalk(Sink& sink) : sink_(sink) {}

  void operator()(Run run) {
    if (state_ == State::UNDECIDED) {
      std::size_t take = std::min(run.size(), kPeek - prefix_.size());
      prefix_.insert(prefix_.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(take));
      run = run.subspan(take);
      if (prefix_.size() < kPeek) return;
      decide();
    }
    if (state_ == State::COPY && !run.empty()) sink_.write(run);
  }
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

  Sink& sink_;
  std::vector<std::uint8_t> prefix_;
  State state_ = State::UNDECIDED;
};

// The whole content of a layer, again, from its source.
void copy_content(const ByteSource& source, const Content& content, Sink& sink) {
  pdfsig::ContentReader reader(source, content);
  for (Run run = reader.next(); !run.empty(); run = reader.next()) sink.write(run);
}

// A layer that was unwrapped: its content, read in place.
struct Layer {
  const ByteSource* source;
  Content content;
};

// The innermost content of the envelope in `file`, streamed to `sink`. Each
// layer is walked once; only a layer that looks like an envelope and then
// does not unwrap is read a second time (its bytes are the result).
void extract(const ByteSource& file, Sink& sink) {
  std::deque<Layer> layers;
  std::deque<pdfsig::ContentSource> sources;
  {
    LayerWalk walk(sink);
    try {
      layers.push_back({&file, unwrap(file, std::ref(walk))});
    } catch (const FormatError& e) {
      throw der::Error(std::string("Failed to parse P7M (layer 1): ") + e.what());
    } catch (const der::Error& e) {
      throw der::Error(std::string("Failed to parse P7M (layer 1): ") + e.what());
    }
    if (walk.finish()) return;
  }
  for (int layer = 2;; ++layer) {
    if (layer > kMaxEnvelopeLayers) {
      throw EnvelopeError("P7M nests more than " + std::to_string(kMaxEnvelopeLayers) + " envelopes.");
    }
    const Layer& outer = layers.back();
    const ByteSource& source = sources.emplace_back(*outer.source, outer.content);
    LayerWalk walk(sink);
    std::optional<Content> content;
    try {
      content = unwrap(source, std::ref(walk));
    } catch (const FormatError&) {
    } catch (const der::Error&) {
    } catch (const EnvelopeError&) {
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

class BytesSink : public Sink {
 public:
  // `size_hint`: the size of the whole envelope, which the content does not exceed.
  explicit BytesSink(std::uint64_t size_hint) : size_hint_(size_hint) {}
  void write(Run run) override {
    if (bytes.empty()) bytes.reserve(static_cast<std::size_t>(size_hint_));
    bytes.insert(bytes.end(), run.begin(), run.end());
  }
  void restart() override { bytes.clear(); }
  std::vector<std::uint8_t> bytes;

 private:
  std::uint64_t size_hint_;
};

// Made on the first write, so that an envelope that fails at once is
// reported before anything about the output. Small runs (a BER content
// comes in pieces of a few KiB) are gathered into large writes.
class FileSink : public Sink {
 public:
  explicit FileSink(std::filesystem::path path) : path_(std::move(path)) {}
  void write(Run run) override {
    if (buffer_.size() + run.size() > kBlock) flush();
    if (run.size() >= kBlock) {
      file().write({run.data(), run.size()});
    } else {
      buffer_.insert(buffer_.end(), run.begin(), run.end());
    }
  }
  void restart() override {
    buffer_.clear();
    file().truncate(0);
  }
  void commit() {
    flush();
    file().commit();
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  void flush() {
    if (!buffer_.empty()) file().write(buffer_);
    buffer_.clear();
  }
  pdfsig::OutputFile& file() {
    if (!out_) {
      out_.emplace(path_);
      buffer_.reserve(kBlock);
    }
    return *out_;
  }
  std::filesystem::path path_;
  std::optional<pdfsig::OutputFile> out_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::vector<std::uint8_t> extract_p7m_data(const std::vector<std::uint8_t>& data) {
  pdfsig::MemorySource source({reinterpret_cast<const char*>(data.data()), data.size()});
  BytesSink sink(source.size());
  extract(source, sink);
  return std::move(sink.bytes);
}

std::vector<std::uint8_t> extract_p7m(const std::filesystem::path& input_file) {
  pdfsig::FileSource source(input_file);
  BytesSink sink(source.size());
  extract(source, sink);
  return std::move(sink.bytes);
}

void extract_p7m_to_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file) {
  pdfsig::FileSource source(input_file);
  FileSink sink(output_file);
  extract(source, sink);
  sink.commit();
}

}  // namespace quervel::signer
