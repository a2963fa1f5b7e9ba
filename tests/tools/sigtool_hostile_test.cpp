// sigtool on PDFs that claim far more than they hold (support/hostile_pdfs.h):
// each ends with a verdict or an error that names the file, in bounded
// memory, and running out of memory is never a verdict.
#include <gtest/gtest.h>

#include <functional>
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
// its error; with `peak_rss_kib`, its peak memory there.
std::string validated(const fs::path& file, const std::vector<std::string>& before = {}, long* peak_rss_kib = nullptr) {
  std::vector<std::string> argv = before;
  argv.insert(argv.end(), {built_executable("sigtool"), "validate", file.string()});
  ProcessOptions o;
  o.measure_peak_rss = peak_rss_kib != nullptr;
  ProcessResult r = run_process(argv, o);
  if (peak_rss_kib) *peak_rss_kib = r.peak_rss_kib;
  if (r.exit_status != 0) return r.err;
  nlohmann::json result = nlohmann::json::parse(r.out);
  std::string out;
  for (const auto& s : result["signatures"]) out += s["summary"].get<std::string>() + "\n";
  return out;
}

// Peak memory of sigtool over each of them, as the kernel counts it for
// the child alone.
constexpr long kMaxKiB = 256 * 1024;

// Files of a few kilobytes that unpack to a gigabyte (qpdf would hold it
// whole, and more: 2 GB each) or list millions of free entries, a name of
// 256 MB, and a gigabyte of zeros: refused at once,
// in little memory, with a sentence that names the file and says why.
TEST(SigtoolHostile, BombsAreRefusedInLittleMemory) {
  TempDir dir;
  const fs::path base = signed_page(dir);
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string why;  // after "is not a PDF that can be validated/signed: "
  } rows[] = {
      {"xref.pdf", [&](const fs::path& f) { append_xref_stream_bomb(base, f, 1024); },
       "its cross-reference stream at byte " + std::to_string(fs::file_size(base)) +
           " is packed more than once, as Flate inside Flate"},
      {"objstm.pdf", [&](const fs::path& f) { append_object_stream_bomb(base, f, 1024); },
       "its object stream 10 is packed more than once, as Flate inside Flate"},
      {"encrypt.pdf", [&](const fs::path& f) { append_object_stream_bomb(base, f, 1024, 2, true); },
       "its object stream 10 is packed more than once, as Flate inside Flate"},
      // qpdf would hold it whole, four times over.
      {"name.pdf", [&](const fs::path& f) { append_long_token(base, f, LongToken::NAME, 256 << 20); },
       "it holds a name, number or string at byte "},
      {"zeros.pdf", [&](const fs::path& f) { write_zeros(f, std::uint64_t{1} << 30); }, "it is not a PDF document."},
      // qpdf would keep each entry in a node of its tree: 460 MB.
      {"free.pdf", [&](const fs::path& f) { append_free_entries(base, f, 8'388'000); },
       "its cross-reference streams list more than 4194304 objects together"},
  };
  for (const Row& row : rows) {
    const fs::path file = dir / row.name;
    row.make(file);
    for (const char* use : {"validated", "signed"}) {
      SCOPED_TRACE(std::string(row.name) + " " + use);
      std::vector<std::string> argv{built_executable("sigtool"), "validate", file.string()};
      if (use == std::string("signed")) {
        argv = {built_executable("sigtool"),
                "sign-pdf",
                "--lib",
                "/nonexistent.so",
                "--token",
                "T",
                "--cert-id",
                "01",
                file.string(),
                (dir / "out.pdf").string()};
      }
      ProcessOptions o;
      o.measure_peak_rss = true;
      ProcessResult r = run_process(argv, o);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_TRUE(
          r.err.starts_with("\"" + std::string(row.name) + "\" is not a PDF that can be " + use + ": " + row.why))
          << r.err;
      if (kPeakRssIsTheProgramsOwn) {
        EXPECT_LT(r.peak_rss_kib, kMaxKiB);
      }
    }
  }
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

// A later revision whose one array, shown as the document's /Info, takes
// qpdf far more memory than its bytes: with less memory than that, the validation says so, naming the
// file; it never reports the revision as changed in a way it was not.
TEST(SigtoolHostile, RunningOutOfMemoryIsAnErrorNeverAVerdict) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the caps leave";
#else
  TempDir dir;
  append_array(signed_page(dir), dir / "array.pdf", 1 << 17, true);
  const std::string verdict = validated(dir / "array.pdf");
  ASSERT_EQ(verdict, "INTACT:UNTRUSTED,EXTENDED_WITH_LTA_UPDATES,ACCEPTABLE_MODIFICATIONS\n");
  for (int mib : {40, 48}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB of address space");
    std::string capped = validated(dir / "array.pdf", {"prlimit", "--as=" + std::to_string(mib << 20)});
    if (capped != verdict) {
      EXPECT_EQ(capped, "Not enough memory to validate " + (dir / "array.pdf").string() + ".\n");
    }
  }
#endif
}

// What a later revision holds costs memory only as far as the signed
// revision's objects reach it: each of these ends with its verdict in
// little memory, and the array, which a reader of every later object holds
// in over a GB, gets the same verdict in 1 GB of address space.
TEST(SigtoolHostile, LaterRevisionsAreJudgedWithoutHoldingThem) {
  TempDir dir;
  const fs::path base = signed_page(dir);
  const std::string none = "INTACT:UNTRUSTED,EXTENDED_WITH_NONE,ACCEPTABLE_MODIFICATIONS\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string verdict;
  };
  const Case cases[] = {
      {"an unreferenced array of 10 MiB", [&](const fs::path& f) { append_array(base, f, 5 << 20); }, none},
      {"300,000 objects in one object stream",
       [&](const fs::path& f) { append_objects_in_one_stream(base, f, 300'000); }, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "later.pdf";
    c.make(file);
    long peak_rss_kib = 0;
    EXPECT_EQ(validated(file, {}, &peak_rss_kib), c.verdict);
    if (kPeakRssIsTheProgramsOwn) {
      EXPECT_LT(peak_rss_kib, 256 * 1024);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers reserve more address space than the cap leaves.
    if (c.verdict == none) {
      EXPECT_EQ(validated(file, {"prlimit", "--as=" + std::to_string(1 << 30)}), c.verdict);
    }
#endif
  }
}

}  // namespace
