// The failures of the signing and validation functions that are told to
// the user in the program's own words.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quervel::signer {

// A file that does not open as a PDF. Its text names the file, says in
// words what is wrong and what to do (translated); the reader's own text
// goes to the debug records.
struct NotAPdfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What to do with a PDF that does not open.
enum class PdfUse { SIGN, VALIDATE };

// The NotAPdfError for `path`, which the PDF reader could not open for `use`:
// a file without the PDF header is no PDF; one with it is damaged.
NotAPdfError not_a_pdf(const std::filesystem::path& path, PdfUse use);
// The same for a PDF refused for `reason` (translated, the part after the colon).
NotAPdfError not_a_pdf(const std::filesystem::path& path, PdfUse use, const std::string& reason);

// What was being done to a file when memory ran out.
enum class Doing { SIGN, VALIDATE, EXTRACT };

// "Not enough memory to sign FILE." (validate, extract the content of), in
// the user's language.
std::string not_enough_memory(const std::filesystem::path& file, Doing doing);

}  // namespace quervel::signer
