// PDFs that claim far more than they hold: one revision appended to a
// genuine signed PDF (or a file that is no PDF at all), each written the
// way an attacker writes it, for the tests and bench/hostile.sh. Large
// content is written as it is made, never held whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace testing_support {

// `layers` zlib streams one inside the other around `mib` MiB of zero
// bytes (the innermost made without compressing them byte by byte).
std::string zeros_deflated(std::uint64_t mib, int layers);

// Each writes `out`: a copy of the PDF `base` and one revision after it.

// A cross-reference stream whose data is `layers` zlib streams around
// `mib` MiB of zeros (/Filter [/FlateDecode /FlateDecode] for two).
void append_xref_stream_bomb(const std::filesystem::path& base, const std::filesystem::path& out, std::uint64_t mib,
                             int layers = 2);
// The same for an object stream holding the catalog, which every reader
// reads at once; a cross-reference stream lists it there. With
// `encryption`, the object stream holds the encryption dictionary instead,
// which a reader reads while it opens the file.
void append_object_stream_bomb(const std::filesystem::path& base, const std::filesystem::path& out, std::uint64_t mib,
                               int layers = 2, bool encryption = false);

enum class LongToken { NAME, NUMBER, LITERAL_STRING };
// An object holding one name, number or literal string `length` bytes long.
void append_long_token(const std::filesystem::path& base, const std::filesystem::path& out, LongToken kind,
                       std::uint64_t length);
// An array of `elements` zeros, unreferenced, or `shown` as the trailer's
// /Info, which every reader of the document reads.
void append_array(const std::filesystem::path& base, const std::filesystem::path& out, std::uint64_t elements,
                  bool shown = false);
// A cross-reference stream that lists `count` free entries after the
// base's objects.
void append_free_entries(const std::filesystem::path& base, const std::filesystem::path& out, std::uint64_t count);
// `count` small objects, each its own, and a classic table of them.
void append_small_objects(const std::filesystem::path& base, const std::filesystem::path& out, std::uint64_t count);
// One object stream holding `count` small objects.
void append_objects_in_one_stream(const std::filesystem::path& base, const std::filesystem::path& out,
                                  std::uint64_t count);
// `count` revisions, one after the other; each adds one small object when
// `with_object`, else nothing (an empty table).
void append_revisions(const std::filesystem::path& base, const std::filesystem::path& out, std::uint64_t count,
                      bool with_object);

// `size` zero bytes, as a sparse file.
void write_zeros(const std::filesystem::path& out, std::uint64_t size);

}  // namespace testing_support
