/*
 * Words failures for the user: a file that does not open as a PDF, a lack of memory, an exception
 * met while checking a signature. For a PDF, the start of the file is read to tell a damaged
 * document from another kind of file. The functions return the error or text, and throwing it is
 * left to the caller.
 */
#include "quervel/signer/errors.h"

#include <fstream>
#include <new>
#include <string_view>
#include <typeinfo>

#include "quervel/i18n.h"
#include "quervel/signer/validate.h"
#include "text/ascii.h"
#include "text/type_name.h"

namespace quervel::signer {
namespace {

// Readers look for "%PDF-" within the first 1024 bytes.
bool has_pdf_header(const std::filesystem::path& path) {
  // A file that cannot be opened reads as zero bytes, so it counts as having no header.
  std::ifstream in(path, std::ios::binary);
  char head[1024];
  in.read(head, sizeof head);
  // A file shorter than the buffer fills only part of it, so the search stops at gcount() and
  // never touches the uninitialised rest. The whole marker must fit: offset 1019 is found, 1020 is
  // not.
  return std::string_view(head, static_cast<std::size_t>(in.gcount())).find("%PDF-") != std::string_view::npos;
}

}  // namespace

NotAPdfError not_a_pdf(const std::filesystem::path& path, PdfUse use) {
  const bool pdf = has_pdf_header(path);
  if (use == PdfUse::SIGN) {
    return not_a_pdf(path, use,
                     pdf ? _("it is damaged. Open it in a PDF viewer, save a copy and sign the copy.")
                         : _("it is not a PDF document. Choose a PDF file, or sign it as CAdES (.p7m)."));
  }
  return not_a_pdf(path, use,
                   pdf ? _("it is damaged beyond repair. Ask its sender for a new copy.")
                       : _("it is not a PDF document. Check that this is the signed file."));
}

NotAPdfError not_a_pdf(const std::filesystem::path& path, PdfUse use, const std::string& reason) {
  const std::string name = path.filename().string();
  if (use == PdfUse::SIGN) {
    return NotAPdfError(
        _f("\"{name}\" is not a PDF that can be signed: {reason}", {{"name", name}, {"reason", reason}}));
  }
  return NotAPdfError(
      _f("\"{name}\" is not a PDF that can be validated: {reason}", {{"name", name}, {"reason", reason}}));
}

std::string not_enough_memory(const std::filesystem::path& file, Doing doing) {
  const std::string name = file.string();
  switch (doing) {
    case Doing::SIGN: return _f("Not enough memory to sign {file}.", {{"file", name}});
    case Doing::VALIDATE: return _f("Not enough memory to validate {file}.", {{"file", name}});
    case Doing::EXTRACT: return _f("Not enough memory to extract the content of {file}.", {{"file", name}});
  }
  return _f("Not enough memory to sign {file}.", {{"file", name}});
}

std::string describe_error(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "Not enough memory to check this signature.";
  std::string_view line = text::trim(error.what());
  // A blank message would tell nothing, so the exception's type is named instead; typeid on the
  // reference gives the thrown class, not std::exception.
  return line.empty() ? text::type_name(typeid(error)) : std::string(line);
}

}  // namespace quervel::signer
