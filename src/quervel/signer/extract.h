// The signed content of a .p7m: envelope after envelope down to the
// innermost content, verifying nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace quervel::signer {

// A file that is not a signed envelope with embedded content.
struct EnvelopeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// More nested envelopes than any signing practice makes: unwrapping stops
// with an EnvelopeError instead of working through a crafted file.
inline constexpr int kMaxEnvelopeLayers = 100;

// The innermost content of the .p7m at `input_file`. The outer envelope must
// be BER/DER signedData with embedded content (errors: the decoder's
// der::Error, or EnvelopeError "Not a signed CMS/PKCS#7 file." / "P7M
// contains a detached signature (no embedded content)."); an inner layer that
// fails ends the unwrapping with the bytes of that layer.
std::vector<std::uint8_t> extract_p7m(const std::filesystem::path& input_file);
// The same over bytes already in memory; works in place on `data`.
std::vector<std::uint8_t> extract_p7m_data(std::vector<std::uint8_t> data);

}  // namespace quervel::signer
