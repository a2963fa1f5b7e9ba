// Makes the inputs of bench/hostile.sh in DIR: a genuine signed page
// (signed.pdf, under the tests' signing PKI) and, each from it, a file that
// claims far more than it holds, one per way a reader was measured to
// spend memory or time on one; NAME.pdf for each line of `cases` below.
// Without --large the 2 GB tokens are left out.
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/hostile_pdfs.h"
#include "support/pdfs.h"
#include "support/signing_pki.h"

namespace fs = std::filesystem;
using namespace testing_support;

int main(int argc, char** argv) {
  if (argc < 2 || (argc == 3 && std::string(argv[2]) != "--large") || argc > 3) {
    std::cerr << "usage: bench_hostile_inputs DIR [--large]\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const bool large = argc == 3;
  fs::create_directories(dir);
  write_pdf(dir / "unsigned.pdf", PdfSpec{});
  const fs::path base = dir / "signed.pdf";
  sign_pdf_with_ec(dir / "unsigned.pdf", base, "Signature1");
  fs::remove(dir / "unsigned.pdf");

  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    bool large;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"xref-flate-in-flate", false, [&](const fs::path& f) { append_xref_stream_bomb(base, f, 4100, 2); }},
      {"objstm-flate-in-flate", false, [&](const fs::path& f) { append_object_stream_bomb(base, f, 4100, 2); }},
      {"free-entries-8.4M", false, [&](const fs::path& f) { append_free_entries(base, f, 8'388'000); }},
      {"name-256MB", false, [&](const fs::path& f) { append_long_token(base, f, LongToken::NAME, 256 * MiB); }},
      {"name-2GB", true, [&](const fs::path& f) { append_long_token(base, f, LongToken::NAME, 2048 * MiB); }},
      {"number-2GB", true, [&](const fs::path& f) { append_long_token(base, f, LongToken::NUMBER, 2048 * MiB); }},
      {"string-100MiB", false,
       [&](const fs::path& f) { append_long_token(base, f, LongToken::LITERAL_STRING, 100 * MiB); }},
      {"array-10MiB", false, [&](const fs::path& f) { append_array(base, f, 5 * MiB); }},
      {"objects-1.84M", false, [&](const fs::path& f) { append_small_objects(base, f, 1'840'000); }},
      {"objstm-300000", false, [&](const fs::path& f) { append_objects_in_one_stream(base, f, 300'000); }},
      {"revisions-10000", false, [&](const fs::path& f) { append_revisions(base, f, 10'000, true); }},
      {"revisions-1M-empty", false, [&](const fs::path& f) { append_revisions(base, f, 1'000'000, false); }},
      {"zeros-1GB", false, [&](const fs::path& f) { write_zeros(f, 1024 * MiB); }},
  };
  for (const Case& c : cases) {
    if (c.large && !large) continue;
    c.make(dir / (std::string(c.name) + ".pdf"));
    std::cout << c.name << "\n";
  }
  return 0;
}
