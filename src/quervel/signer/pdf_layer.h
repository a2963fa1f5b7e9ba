// The PDF layer (pdfsig, with qpdf and the libraries behind it: GnuTLS,
// Nettle, GMP...) is a module of its own, opened the first time the program
// signs, validates or extracts, so that the window starts without it. The
// functions of sign.h, validate.h and extract.h reach it through this table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quervel/signer/records.h"
#include "quervel/signer/sign.h"

namespace quervel::signer {

// Raised in place of the operation when the module is missing or does not
// load; the text says so in the program's words and names the module.
struct PdfLayerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The table's layout; a module built for another one is refused.
inline constexpr std::uint32_t kPdfLayerVersion = 1;

struct PdfLayer {
  std::uint32_t version = kPdfLayerVersion;
  void (*sign_pdf)(const std::filesystem::path&, const std::filesystem::path&, std::string_view,
                   const std::vector<std::uint8_t>&, const std::string&, const std::string&, const SignPdfOptions&);
  void (*sign_p7m)(const std::filesystem::path&, const std::filesystem::path&, std::string_view,
                   const std::vector<std::uint8_t>&, const std::string&, const std::string&, const SignP7mOptions&);
  ValidationResult (*validate_pdf)(const std::filesystem::path&);
  ValidationResult (*validate_p7m)(const std::filesystem::path&);
  std::vector<std::uint8_t> (*extract_p7m)(const std::filesystem::path&);
  std::vector<std::uint8_t> (*extract_p7m_data)(const std::vector<std::uint8_t>&);
  void (*extract_p7m_to_file)(const std::filesystem::path&, const std::filesystem::path&);
};

// The module's one exported symbol: a C function returning its table.
inline constexpr const char* kPdfLayerEntry = "quervel_pdf_layer";

// The layer: the one linked in (use_pdf_layer), else the module at
// pdf_module_path(), opened at the first call and kept open. A module that
// is missing or does not load throws PdfLayerError, and the next call tries
// again.
const PdfLayer& pdf_layer();
// Takes `layer` in place of the module (a program that links the layer).
void use_pdf_layer(const PdfLayer& layer);

// <installation root>/quervel/lib/quervel-pdf.so, beside the program's data.
std::filesystem::path pdf_module_path();
// Points the module elsewhere and forgets the layer in use (tests only).
void set_pdf_module_path_for_testing(std::filesystem::path path);

}  // namespace quervel::signer
