// The validation side of bench/validate.sh, which times it beside poppler's
// pdfsig and openssl cms:
//   bench_validate pdf FILE     our PDF validation, revocation off
//   bench_validate p7m FILE     our .p7m validation, revocation off
//   bench_validate start FILE   the start-up alone: trust anchors read, FILE untouched
// The trust anchors are read as every validation reads them, with the root
// beside FILE as the system bundle, so paths are built and checked.
#include <filesystem>
#include <iostream>
#include <string>

#include "pdfsig/validate.h"
#include "quervel/signer/trust.h"
#include "quervel/signer/validate.h"
#include "quervel/utils/resource_loader.h"

namespace fs = std::filesystem;

// This driver is not an installation: it has no resources, so no extra
// bundle beside the system one.
std::string quervel::get_resource_path(std::string_view) { return "/nonexistent"; }

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_validate pdf|p7m|start FILE\n";
    return 2;
  }
  std::string command = argv[1];
  fs::path path = argv[2];
  try {
    quervel::signer::set_system_ca_bundle_for_testing(path.parent_path() / "root.pem");
    pathval::Options offline;
    offline.allow_fetching = false;
    offline.check_revocation = false;
    pathval::Context context(quervel::signer::load_trust_roots(), offline);
    quervel::signer::ValidationResult result;
    result.all_valid = true;
    if (command == "start") {
      return 0;
    } else if (command == "pdf") {
      pdfsig::Document doc(path, pdfsig::Reading::LENIENT);
      quervel::signer::validate_pdf_document(doc, context, result);
    } else if (command == "p7m") {
      pdfsig::FileSource file(path);
      quervel::signer::validate_p7m_layers(file, context, result);
    } else {
      std::cerr << "unknown command " << command << "\n";
      return 2;
    }
    std::cout << (result.all_valid ? "valid" : "not valid") << "\n";
    return result.all_valid ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
