// sigtool on PDFs that claim far more than they hold (support/hostile_pdfs.h):
// each ends with a verdict or an error that names the file, in bounded
// memory, and running out of memory is never a verdict.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/hostile_pdfs.h"
#include "support/pdfs.h"
#include "support/process.h"
#include "support/signing_pki.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A signed page, the base of every hostile file.
fs::path signed_page(const TempDir& dir) {
  write_pdf(dir / "unsigned.pdf", PdfSpec{});
  sign_pdf_with_ec(dir / "unsigned.pdf", dir / "signed.pdf", "Signature1");
  return dir / "signed.pdf";
}

// What `sigtool validate` ends with: the summaries of the signatures, or
// its error.
std::string validated(const fs::path& file, const std::vector<std::string>& before = {}) {
  std::vector<std::string> argv = before;
  argv.insert(argv.end(), {built_executable("sigtool"), "validate", file.string()});
  ProcessResult r = run_process(argv);
  if (r.exit_status != 0) return r.err;
  nlohmann::json result = nlohmann::json::parse(r.out);
  std::string out;
  for (const auto& s : result["signatures"]) out += s["summary"].get<std::string>() + "\n";
  return out;
}

// A later revision whose one array takes qpdf far more memory than its
// bytes: with less memory than that, the validation says so, naming the
// file; it never reports the revision as changed in a way it was not.
TEST(SigtoolHostile, RunningOutOfMemoryIsAnErrorNeverAVerdict) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the caps leave";
#else
  TempDir dir;
  append_array(signed_page(dir), dir / "array.pdf", 1 << 17);
  const std::string verdict = validated(dir / "array.pdf");
  ASSERT_EQ(verdict, "INTACT:UNTRUSTED,EXTENDED_WITH_NONE,ACCEPTABLE_MODIFICATIONS\n");
  for (int mib : {40, 48}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB of address space");
    std::string capped = validated(dir / "array.pdf", {"prlimit", "--as=" + std::to_string(mib << 20)});
    if (capped != verdict) {
      EXPECT_EQ(capped, "Not enough memory to validate " + (dir / "array.pdf").string() + ".\n");
    }
  }
#endif
}

}  // namespace
