#include "quervel/signer/sign.h"

#include <ctime>
#include <optional>
#include <system_error>

#include "log/log.h"
#include "pdfsig/pdfsig.h"
#include "quervel/signer/errors.h"
#include "quervel/signer/memory.h"
#include "quervel/signer/layer.h"
#include "quervel/signer/token_signer.h"
#include "text/ascii.h"

namespace quervel::signer {
namespace {

constexpr std::string_view kLogger = "quervel.signer";

void log_start(const char* kind, const std::filesystem::path& in, const std::filesystem::path& out,
               const std::vector<std::uint8_t>& cert_id, const std::string& token_label) {
  if (!qlog::enabled(kLogger, qlog::Level::DEBUG)) return;
  qlog::debug(kLogger, std::string("Signing ") + in.string() + " as " + kind + " into " + out.string() +
                           " with the certificate " + text::hex(cert_id) + " of token '" + token_label + "'");
}

// Runs `work` on the PDF `input`. What the facility cannot read in it (a
// page tree without a page, a damaged form, the PDF library's warning) is
// a damaged PDF, in words; the facility's text goes to the debug records.
template <typename Work>
void reading_as_signable(const std::filesystem::path& input, Work&& work) {
  try {
    work();
  } catch (const pdfsig::PdfError& e) {
    qlog::debug(kLogger, input.string() + " cannot be signed: " + e.what());
    throw not_a_pdf(input, PdfUse::SIGN);
  }
}

// The input as the signing facility reads it, checked as far as it can be
// before the card is asked for anything: one that does not open is no PDF
// that can be signed, in words; what keeps an open one from being signed
// (a signed field, encryption) is the facility's sentence.
void open_for_signing(std::optional<pdfsig::Document>& doc, const std::filesystem::path& input,
                      const std::string& field_name) {
  try {
    doc.emplace(input);
  } catch (const std::system_error&) {
    throw;  // the file itself: missing, unreadable, not a regular file
  } catch (const std::runtime_error& e) {
    qlog::debug(kLogger, input.string() + " does not open as a PDF: " + e.what());
    throw not_opened(input, PdfUse::SIGN, e);
  }
  reading_as_signable(input, [&] { pdfsig::check_signable(*doc, field_name); });
}

}  // namespace

namespace layer {

void sign_pdf(const std::filesystem::path& input_pdf, const std::filesystem::path& output_pdf, std::string_view pin,
              const std::vector<std::uint8_t>& cert_id, const std::string& lib_path, const std::string& token_label,
              const SignPdfOptions& options) {
  log_start("PAdES", input_pdf, output_pdf, cert_id, token_label);
  pdfsig::OutputFile::check_name(output_pdf);
  std::vector<Bytes> extra = load_other_certs(options.other_certs);
  std::optional<pdfsig::Document> input;
  naming_the_file_when_memory_runs_out(input_pdf, Doing::SIGN,
                                       [&] { open_for_signing(input, input_pdf, options.field_name); });
  // Whatever keeps the output from being written is found before the PIN
  // goes to the card.
  pdfsig::OutputFile::check_writable(output_pdf);
  SigningSession session(lib_path, token_label, pin, cert_id, options.expected_cert);
  naming_the_file_when_memory_runs_out(input_pdf, Doing::SIGN, [&] {
    TokenSigner signer(session, cert_id, std::move(extra), options.use_raw_mechanism);
    pdfsig::PdfSignatureSettings settings;
    settings.field_name = options.field_name;
    settings.reason = options.reason;
    settings.location = options.location;
    // What is parsed, written and signed is the input's copy in the output,
    // compared with the input before it is committed.
    pdfsig::OutputFile output(output_pdf);
    reading_as_signable(input_pdf, [&] { pdfsig::sign_pdf(input->file(), signer, settings, output); });
    output.commit();
  });
  qlog::debug(kLogger, "Written " + output_pdf.string());
  session.close();
}

void sign_p7m(const std::filesystem::path& input_file, const std::filesystem::path& output_file, std::string_view pin,
              const std::vector<std::uint8_t>& cert_id, const std::string& lib_path, const std::string& token_label,
              const SignP7mOptions& options) {
  log_start(options.detached ? "CAdES (detached)" : "CAdES", input_file, output_file, cert_id, token_label);
  pdfsig::OutputFile::check_name(output_file);
  std::vector<Bytes> extra = load_other_certs(options.other_certs);
  pdfsig::OutputFile::check_writable(output_file);
  SigningSession session(lib_path, token_label, pin, cert_id, options.expected_cert);
  naming_the_file_when_memory_runs_out(input_file, Doing::SIGN, [&] {
    TokenSigner signer(session, cert_id, std::move(extra), options.use_raw_mechanism);
    pdfsig::InputFile input(input_file);
    std::time_t signing_time = std::time(nullptr);
    pdfsig::OutputFile output(output_file);
    pdfsig::sign_p7m(input, signer, options.detached, signing_time, output);
    output.commit();
  });
  qlog::debug(kLogger, "Written " + output_file.string());
  session.close();
}

}  // namespace layer
}  // namespace quervel::signer
