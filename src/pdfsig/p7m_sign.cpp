#include "log/log.h"
#include "pdfsig/pdfsig.h"

namespace pdfsig {
namespace {

constexpr std::string_view kLogger = "pdfsig";
constexpr std::size_t kChunk = 1 << 20;
constexpr const char* kChanged = text::N_("The input file changed while it was being signed.");

// Reads all of `input` in chunks; `sink` sees each one with its offset.
template <typename Sink>
void stream(const InputFile& input, std::vector<std::uint8_t>& buf, Sink sink) {
  for (std::uint64_t off = 0; off < input.size();) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), input.size() - off));
    std::size_t n = input.read_at(off, std::span(buf).first(want));
    if (n == 0) throw SigningError(text::Sentence(kChanged));
    sink(off, View(buf.data(), n));
    off += n;
  }
}

}  // namespace

void sign_p7m(const InputFile& input, Signer& signer, bool detached, std::time_t signing_time, OutputFile& out) {
  qlog::debug(kLogger, "Signing " + input.path().string() + " (" + std::to_string(input.size()) + " bytes) in " +
                           (detached ? "a detached" : "an embedding") + " envelope");
  std::vector<std::uint8_t> buf(kChunk);
  CmsRequest request;
  request.signing_time = signing_time;
  Sha256 hash;
  if (detached) {
    stream(input, buf, [&](std::uint64_t, View chunk) { hash.update(chunk); });
    request.digest = hash.finish();
    Bytes der = build_cms(signer, request).detached_der();
    out.write(der);
    // Nothing of the input is in the output to compare it with: its digest again.
    Sha256 again;
    stream(input, buf, [&](std::uint64_t, View chunk) { again.update(chunk); });
    if (again.finish() != request.digest || !input.unchanged()) throw SigningError(text::Sentence(kChanged));
    qlog::debug(kLogger, "Wrote a detached envelope of " + std::to_string(der.size()) + " bytes");
    return;
  }

  request.embedded_length = input.size();
  CmsRequest trial = request;
  trial.digest = Bytes(32, 0);
  trial.dry_run = true;
  const std::uint64_t at = build_cms(signer, trial).head.size();
  stream(input, buf, [&](std::uint64_t off, View chunk) {
    hash.update(chunk);
    out.write_at(at + off, chunk);
  });
  request.digest = hash.finish();
  Envelope env = build_cms(signer, request);
  if (env.head.size() != at) {
    // The head's length octets changed size: lay the content out again,
    // checking that it is still what was signed.
    Sha256 again;
    stream(input, buf, [&](std::uint64_t off, View chunk) {
      again.update(chunk);
      out.write_at(env.head.size() + off, chunk);
    });
    if (again.finish() != request.digest) throw SigningError(text::Sentence(kChanged));
  }
  out.write_at(0, env.head);
  out.write_at(env.head.size() + input.size(), env.tail);
  out.truncate(env.head.size() + input.size() + env.tail.size());
  // Rewritten in place, appended to, or written through a shared mapping
  // while it was read: what was signed may be a mix of two versions.
  if (!same_content(input, out, env.head.size())) throw SigningError(text::Sentence(kChanged));
  qlog::debug(kLogger, "Wrote an envelope of " + std::to_string(env.head.size() + input.size() + env.tail.size()) +
                           " bytes");
}

}  // namespace pdfsig
