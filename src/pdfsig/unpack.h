// Measuring a PDF's cross-reference and object streams before qpdf unpacks
// them (the limits: pdfsig.h, kMaxUnpackedStream and the others). qpdf
// unpacks a cross-reference stream while it opens the file, an object
// stream when an object inside is first read, each whole into memory; a
// few kilobytes of Flate inside Flate unpack to gigabytes. Each such stream
// is unpacked here first, a block at a time, counted and dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "pdfsig/pdfsig.h"

namespace pdfsig {

// The places of the streams measured so far: each is measured once.
using Measured = std::set<std::uint64_t>;

// What following the chain of sections before qpdf opens the file found.
struct Chain {
  // Patches (PrefixSource) that rename every /Encrypt key of the chain's
  // dictionaries: qpdf opening the file so reads no encryption dictionary,
  // which it would otherwise read (and any object stream holding it) before
  // anything could be measured.
  std::map<std::uint64_t, std::string> hide_encryption;
  bool encrypted() const { return !hide_encryption.empty(); }
};

// Follows the chain from the file's last startxref along /Prev the way qpdf
// will open the file, before it does: measures each cross-reference stream
// it would unpack (a table's /XRefStm too), and refuses a chain longer than
// `max_sections` (too_many_sections) and a section whose values qpdf
// reads while it opens the file are references to objects. `lenient`:
// qpdf recovers a stream whose /Length is wrong (and unpacks it).
Chain follow_chain(const InputFile& file, UnpackBudget& budget, Measured& measured, bool lenient,
                   std::size_t max_sections);

// Reads the whole file once as tokens, in large blocks, before qpdf reads
// any of it: a name, number or keyword longer than syntax::kMaxWord, or a
// string longer than syntax::kMaxString, is refused (PdfLimitError) a byte
// past its limit, where qpdf would gather it whole. Stream data is not
// tokens: skipped by its direct /Length when "endstream" follows it there,
// else up to the next "endstream", as qpdf recovers it.
void scan_tokens(const InputFile& file);

// The refusal of a file with more than `limit` cross-reference sections.
PdfLimitError too_many_sections(const InputFile& file, std::size_t limit);

// Measures the cross-reference stream at `offset` (where its object
// begins), unless measured before. Throws PdfLimitError.
void measure_xref_stream(const InputFile& file, std::uint64_t offset, UnpackBudget& budget, Measured& measured,
                         bool lenient);

// Measures every object stream that `q`'s cross-reference names, unpacked
// as qpdf will unpack it (decrypted, with its filters and predictors),
// before anything reads an object inside: throws PdfLimitError for one
// packed more than once or unpacking past its limit.
void measure_object_streams(QPDF& q, const InputFile& file, UnpackBudget& budget, Measured& measured);

}  // namespace pdfsig
