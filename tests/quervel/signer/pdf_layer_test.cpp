// The PDF module as the program opens it: one that is missing or does not
// load fails the operation that needed it, in the program's words and
// naming the module, and the next operation tries again.
#include "quervel/signer/pdf_layer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quervel/signer.h"
#include "quervel/signer/layer.h"
#include "support/pdfs.h"
#include "support/temp_dir.h"
#include "support/tesvane.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
namespace qs = quervel::signer;

class PdfModule : public ::testing::Test {
 protected:
  void TearDown() override { qs::link_pdf_layer(); }
  TempDir dir_;
};

TEST_F(PdfModule, OneThatDoesNotLoadFailsEachUseInWords) {
  const fs::path pdf = dir_.path() / "in.pdf";
  write_pdf(pdf, {});
  const fs::path text = dir_.path() / "text.so";
  write_file(text, "not a library");
  struct Case {
    const char* what;
    fs::path module;
  } cases[] = {
      {"missing", dir_.path() / "lib" / "quervel-pdf.so"},
      {"not a library", text},
      {"a library without the entry", tesvane_module()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qs::set_pdf_module_path_for_testing(c.module);
    const std::string expected = "Cannot sign, validate or extract: the program's PDF module " + c.module.string() +
                                 " is missing or damaged. Reinstall the program.";
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        qs::validate_pdf(pdf);
        ADD_FAILURE() << "validated without its module";
      } catch (const qs::PdfLayerError& e) {
        EXPECT_EQ(e.what(), expected);
      }
    }
    EXPECT_THROW(qs::extract_p7m(pdf), qs::PdfLayerError);
    EXPECT_THROW(qs::sign_p7m(pdf, dir_.path() / "out.p7m", "", {1}, "lib.so", "token"), qs::PdfLayerError);
    EXPECT_FALSE(fs::exists(dir_.path() / "out.p7m"));
  }
  // The linked layer again: the same file validates (it holds no signature).
  qs::link_pdf_layer();
  EXPECT_TRUE(qs::validate_pdf(pdf).signatures.empty());
}

}  // namespace
