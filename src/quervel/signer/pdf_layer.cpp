/*
 * Forwards the public signing, validation and extraction calls through a table of function
 * pointers. The first call that needs the table opens the module, checks its version and keeps the
 * pointer for later calls. A program that links the layer installs its table beforehand, and the
 * module is then not opened. One mutex guards the pointer and the path override, and is released
 * before the forwarded operation runs.
 */
#include "quervel/signer/pdf_layer.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

#include "log/log.h"
#include "quervel/i18n.h"
#include "quervel/signer/extract.h"
#include "quervel/signer/sign.h"
#include "quervel/signer/validate.h"
#include "quervel/utils/resource_loader.h"

namespace quervel::signer {
namespace {

constexpr std::string_view kLogger = "quervel.signer";

std::mutex g_mutex;
// Null until a table is installed or a module has loaded.
const PdfLayer* g_layer = nullptr;
std::optional<std::filesystem::path> g_module_override;

[[noreturn]] void refuse(const std::filesystem::path& module, const std::string& why) {
  qlog::error(kLogger, "The PDF module " + module.string() + " did not load: " + why);
  throw PdfLayerError(
      _f("Cannot sign, validate or extract: the program's PDF module {module} is missing or damaged. "
         "Reinstall the program.",
         {{"module", module.string()}}));
}

// Opens the module by its full path only (never a search of the library
// path) and takes its table. The module stays open for the program's life.
const PdfLayer* open_module(const std::filesystem::path& module) {
  // RTLD_NOW resolves the module's functions here, so a missing library or symbol fails at this
  // point and not in the middle of a signature. RTLD_LOCAL keeps its symbols from serving
  // libraries loaded later.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    refuse(module, why ? why : "dlopen failed");
  }
  using Entry = const PdfLayer* (*)();
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's void* is the entry function.
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kPdfLayerEntry));
  const PdfLayer* layer = entry ? entry() : nullptr;
  // The version is compared before any function pointer is used, because another version may lay
  // out the rest differently.
  if (!layer || layer->version != kPdfLayerVersion) {
    // The table lies in the module, so after this `layer` must not be read; the message needs only
    // to know whether `entry` was null.
    dlclose(handle);
    refuse(module, !entry ? std::string("no ") + kPdfLayerEntry : "a table of another version");
  }
  qlog::debug(kLogger, "Loaded the PDF module " + module.string());
  return layer;
}

}  // namespace

std::filesystem::path pdf_module_path() {
  std::lock_guard lock(g_mutex);
  if (g_module_override) return *g_module_override;
  return std::filesystem::path(get_package_resource_path("quervel.lib", "quervel-pdf.so"));
}

void set_pdf_module_path_for_testing(std::filesystem::path path) {
  std::lock_guard lock(g_mutex);
  g_module_override = std::move(path);
  // Makes the next pdf_layer() call open the new path. The old module is not closed, so references
  // already handed out still hold.
  g_layer = nullptr;
}

const PdfLayer& pdf_layer() {
  // Taken before the lock: pdf_module_path() locks the same mutex, which is not recursive, and
  // would deadlock inside it.
  const std::filesystem::path module = pdf_module_path();
  std::lock_guard lock(g_mutex);
  // Opening under the lock lets simultaneous first calls load the module once. If open_module
  // throws, the pointer stays null.
  if (!g_layer) g_layer = open_module(module);
  return *g_layer;
}

void use_pdf_layer(const PdfLayer& layer) {
  std::lock_guard lock(g_mutex);
  // Only the address is kept, so the table must outlive every later call, as the static one of
  // layer::linked() does.
  g_layer = &layer;
}

void sign_pdf(const std::filesystem::path& input_pdf, const std::filesystem::path& output_pdf, std::string_view pin,
              const std::vector<std::uint8_t>& cert_id, const std::string& lib_path, const std::string& token_label,
              const SignPdfOptions& options) {
  pdf_layer().sign_pdf(input_pdf, output_pdf, pin, cert_id, lib_path, token_label, options);
}

void sign_p7m(const std::filesystem::path& input_file, const std::filesystem::path& output_file, std::string_view pin,
              const std::vector<std::uint8_t>& cert_id, const std::string& lib_path, const std::string& token_label,
              const SignP7mOptions& options) {
  pdf_layer().sign_p7m(input_file, output_file, pin, cert_id, lib_path, token_label, options);
}

ValidationResult validate_pdf(const std::filesystem::path& input_pdf) { return pdf_layer().validate_pdf(input_pdf); }

ValidationResult validate_p7m(const std::filesystem::path& input_file) { return pdf_layer().validate_p7m(input_file); }

std::vector<std::uint8_t> extract_p7m(const std::filesystem::path& input_file) {
  return pdf_layer().extract_p7m(input_file);
}

std::vector<std::uint8_t> extract_p7m_data(const std::vector<std::uint8_t>& data) {
  return pdf_layer().extract_p7m_data(data);
}

void extract_p7m_to_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file) {
  pdf_layer().extract_p7m_to_file(input_file, output_file);
}

}  // namespace quervel::signer
