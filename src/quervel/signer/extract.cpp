#include "quervel/signer/extract.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "der/der.h"
#include "pdfsig/pdfsig.h"
#include "quervel/i18n.h"
#include "quervel/signer/layer.h"
#include "quervel/signer/memory.h"

namespace quervel::signer {
namespace {

using pdfsig::ByteSource;
using Run = std::span<const std::uint8_t>;

// The innermost content of the envelope in `source`, the bytes of `file`
// (empty: bytes of no file), streamed to `sink`, the walk's failures in the
// program's words.
void extract(const ByteSource& source, const std::filesystem::path& file, pdfsig::ContentSink& sink) {
  using Kind = pdfsig::P7mError::Kind;
  try {
    // An envelope in PEM armour: the DER inside it, as validation reads it.
    std::optional<std::string> der = pdfsig::pem_envelope(source);
    if (der) {
      pdfsig::stream_p7m_content(pdfsig::MemorySource(*der), sink, kMaxEnvelopeLayers);
    } else {
      pdfsig::stream_p7m_content(source, sink, kMaxEnvelopeLayers);
    }
  } catch (const pdfsig::P7mError& e) {
    switch (e.kind) {
      case Kind::NOT_SIGNED: throw EnvelopeError(_("Not a signed CMS/PKCS#7 file."));
      case Kind::DETACHED: throw EnvelopeError(_("P7M contains a detached signature (no embedded content)."));
      case Kind::TOO_DEEP:
        throw EnvelopeError(
            _f("P7M nests more than {count} envelopes.", {{"count", std::to_string(kMaxEnvelopeLayers)}}));
    }
    throw;
  } catch (const pdfsig::FormatError& e) {
    throw der::Error(unreadable_envelope(file, 1, e));
  } catch (const der::Error& e) {
    throw der::Error(unreadable_envelope(file, 1, e));
  }
}

class BytesSink : public pdfsig::ContentSink {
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
// reported before anything about the output. The output is written in whole
// blocks at offsets that are multiples of the block, however the content
// comes (a BER content comes in pieces of a few KiB between headers): the
// kernel keeps an unaligned write's pages in small units, which made the
// writes, and the flush, of a BER content twice as slow as a DER one's.
class FileSink : public pdfsig::ContentSink {
 public:
  explicit FileSink(std::filesystem::path path) : path_(std::move(path)) {}
  void write(Run run) override {
    while (!run.empty()) {
      if (buffer_.empty() && run.size() >= kBlock) {
        std::size_t whole = run.size() - run.size() % kBlock;
        file().write({run.data(), whole});
        run = run.subspan(whole);
        continue;
      }
      std::size_t take = std::min(kBlock - buffer_.size(), run.size());
      if (buffer_.capacity() < kBlock) buffer_.reserve(kBlock);
      buffer_.insert(buffer_.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(take));
      run = run.subspan(take);
      if (buffer_.size() == kBlock) flush();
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
    if (!out_) out_.emplace(path_);
    return *out_;
  }
  std::filesystem::path path_;
  std::optional<pdfsig::OutputFile> out_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

namespace layer {

std::vector<std::uint8_t> extract_p7m_data(const std::vector<std::uint8_t>& data) {
  pdfsig::MemorySource source({reinterpret_cast<const char*>(data.data()), data.size()});
  BytesSink sink(source.size());
  extract(source, {}, sink);
  return std::move(sink.bytes);
}

std::vector<std::uint8_t> extract_p7m(const std::filesystem::path& input_file) {
  return naming_the_file_when_memory_runs_out(input_file, Doing::EXTRACT, [&] {
    pdfsig::FileSource source(input_file);
    BytesSink sink(source.size());
    extract(source, input_file, sink);
    return std::move(sink.bytes);
  });
}

void extract_p7m_to_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file) {
  pdfsig::OutputFile::check_name(output_file);
  naming_the_file_when_memory_runs_out(input_file, Doing::EXTRACT, [&] {
    pdfsig::FileSource source(input_file);
    FileSink sink(output_file);
    extract(source, input_file, sink);
    sink.commit();
  });
}

}  // namespace layer
}  // namespace quervel::signer
