// The signed content of a .p7m: envelope after envelope down to the
// innermost content, verifying nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace quervel::signer {

// A file that is not a signed envelope with embedded content; its text is
// in the user's language.
struct EnvelopeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// More nested envelopes than any signing practice makes: unwrapping stops
// with an EnvelopeError instead of working through a crafted file.
inline constexpr int kMaxEnvelopeLayers = 100;

// The innermost content of the .p7m at `input_file`. The outer envelope must
// be BER/DER signedData with embedded content, or that in PEM armour, which
// is decoded into memory first (errors: EnvelopeError "Not a
// signed CMS/PKCS#7 file." / "P7M contains a detached signature (no
// embedded content)."; an envelope that does not decode: der::Error
// "Failed to parse P7M (layer 1): " and a sentence that names the file and
// says what is wrong). The layers are those validation reports: an inner
// envelope whose own content type is neither data nor signed data (a
// time-stamp token) is the content, and so is an inner layer that fails,
// whose bytes end the unwrapping. The file is read in place, in blocks;
// only the content is held in memory.
std::vector<std::uint8_t> extract_p7m(const std::filesystem::path& input_file);
// The same over bytes already in memory.
std::vector<std::uint8_t> extract_p7m_data(const std::vector<std::uint8_t>& data);
// The same, written to `output_file` (which may be `input_file`) through a
// pdfsig::OutputFile: complete or not at all. Nothing is held in memory
// whole. The output's errors are those of pdfsig::OutputFile.
void extract_p7m_to_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file);

}  // namespace quervel::signer
