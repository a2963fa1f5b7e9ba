// sigtool without a token: file names after "--", and no core file while
// it waits for a PIN.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "der/der.h"
#include "support/core_dump.h"
#include "support/pdfs.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A signedData envelope carrying `content` (no signer: extraction looks at none).
std::string envelope(const std::string& content) {
  der::Bytes encap = der::sequence(
      {der::oid("1.2.840.113549.1.7.1"),
       der::explicit_tag(0, der::octet_string({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}))});
  der::Bytes sd = der::sequence({der::integer(1), der::set_of({}), encap, der::set_of({})});
  der::Bytes ci = der::sequence({der::oid("1.2.840.113549.1.7.2"), der::explicit_tag(0, sd)});
  return std::string(ci.begin(), ci.end());
}

TEST(Sigtool, FileNamesAfterDoubleDash) {
  TempDir dir;
  write_file(dir / "--in.p7m", envelope("content"));
  ProcessOptions o;
  o.cwd = dir.path().string();
  ProcessResult r = run_process({built_executable("sigtool"), "extract", "--", "--in.p7m", "--out"}, o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "--out"), "content");

  r = run_process({built_executable("sigtool"), "validate", "--", "--missing.pdf"}, o);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find(':')), "Cannot open --missing.pdf") << r.err;

  // Without it such a name is an option.
  r = run_process({built_executable("sigtool"), "extract", "--in.p7m", "out"}, o);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("unknown option --in.p7m"), std::string::npos) << r.err;
  // Options go before it.
  r = run_process({built_executable("sigtool"), "sign-p7m", "--", "--lib", "x", "a", "b"}, o);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("expected IN and OUT"), std::string::npos) << r.err;
}

// Every file validate cannot validate, PDF or .p7m, whether validation
// reports it in its result or raises it, ends alike: status 1, nothing on
// standard output, the one sentence the window shows on standard error.
TEST(Sigtool, ValidateEndsEveryFileItCannotValidateAsAnError) {
  TempDir dir;
  write_file(dir / "empty.p7m", "");
  der::Bytes data = der::sequence({der::oid("1.2.840.113549.1.7.1"), der::explicit_tag(0, der::octet_string({}))});
  write_file(dir / "data.p7m", std::string(data.begin(), data.end()));
  std::string broken = envelope("content");
  broken[broken.size() - 2] = 0x04;  // the (empty) signer infos are no SET
  write_file(dir / "broken.p7m", broken);
  write_pdf(dir / "unsigned.pdf", {});
  write_file(dir / "text.pdf", "plain text\n");
  const std::string envelope_error = "Failed to parse P7M (layer 1): \"";
  struct Row {
    const char* file;
    std::string err;
  } rows[] = {
      {"empty.p7m", envelope_error + "empty.p7m\" cannot be read as a signed envelope: the file is empty.\n"},
      {"data.p7m", "Not a signed CMS/PKCS#7 file.\n"},
      {"broken.p7m", envelope_error + "broken.p7m\" cannot be read as a signed envelope: a part that every signed "
                                      "envelope holds is missing or out of place.\n"},
      {"unsigned.pdf", "No signatures found in the PDF.\n"},
      {"text.pdf",
       "\"text.pdf\" is not a PDF that can be validated: it is not a PDF document. Check that this is the signed "
       "file.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    ProcessResult r = run_process({built_executable("sigtool"), "validate", (dir / row.file).string()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
  }
}

// Extracting over a private file leaves it private.
TEST(Sigtool, ExtractOverAnExistingFileKeepsItsMode) {
  TempDir dir;
  write_file(dir / "in.p7m", envelope("content"));
  write_file(dir / "private.txt", "old");
  ASSERT_EQ(chmod((dir / "private.txt").c_str(), 0600), 0);
  mode_t old_mask = umask(022);
  ProcessResult r =
      run_process({built_executable("sigtool"), "extract", (dir / "in.p7m").string(), (dir / "private.txt").string()});
  umask(old_mask);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "private.txt"), "content");
  struct stat st {};
  ASSERT_EQ(stat((dir / "private.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What cannot be right is refused with a sentence that names it, without
// waiting on a pipe or reading a device: a certificate or module that is no
// regular file, a certificate file that holds none, an empty file name.
TEST(Sigtool, RefusesOddFilesAndEmptyNames) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  write_file(dir / "garbage.crt", "garbage\n");
  write_file(dir / "in.p7m", envelope("content"));
  const std::string garbage = (dir / "garbage.crt").string(), pipe = (dir / "pipe").string();
  auto sign = [&](const std::string& lib, const std::string& cert, const std::string& out) {
    std::vector<std::string> args{
        built_executable("sigtool"), "sign-p7m", "--lib", lib, "--token", "T", "--cert-id", "01"};
    if (!cert.empty()) args.insert(args.end(), {"--expect-cert", cert});
    args.insert(args.end(), {(dir / "in.p7m").string(), out});
    return args;
  };
  const std::string out = (dir / "out").string();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {sign("/nonexistent.so", "/dev/zero", out), "Cannot read /dev/zero: it is a device, not a regular file."},
      {sign("/nonexistent.so", pipe, out), "Cannot read " + pipe + ": it is a named pipe, not a regular file."},
      {sign("/nonexistent.so", garbage, out),
       "Cannot read " + garbage + ": it holds no certificate in PEM or DER form."},
      {sign(pipe, "", out), "Cannot load PKCS#11 module " + pipe + ": it is a named pipe, not a regular file."},
      {sign("/nonexistent.so", "", ""), "sigtool sign-p7m: OUT is empty: name the output file"},
      {{built_executable("sigtool"), "extract", (dir / "in.p7m").string(), ""},
       "sigtool extract: OUT is empty: name the output file"},
      {{built_executable("sigtool"), "extract", "", out}, "sigtool extract: IN is empty: name the input file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ProcessOptions o;
    o.timeout = std::chrono::seconds(30);
    ProcessResult r = run_process(c.args, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(r.err.starts_with(c.says + "\n")) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// Peak memory of sigtool over absurd inputs, measured by the kernel for
// the child alone: it stays under this whatever the input holds.
constexpr long kFlatKiB = 64 * 1024;

// A PDF whose one signature's /ByteRange holds a million numbers (7.8 MB):
// refused unread, in the words of the report.
TEST(SigtoolMemory, AMillionByteRangeNumbersAreRefusedUnread) {
  TempDir dir;
  std::string numbers;
  for (int i = 0; i < 1000000; ++i) numbers += std::to_string(i * 7) + " ";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] /SigFlags 3 >> >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R] >>",
      "<< /FT /Sig /T (Signature1) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P 3 0 R /V 5 0 R >>",
      "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange [" + numbers +
          "] /Contents <3000> >>"};
  std::string pdf = "%PDF-1.7\n", table;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    table += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n" + table + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  write_file(dir / "huge-range.pdf", pdf);

  ProcessOptions o;
  o.measure_peak_rss = true;
  ProcessResult r = run_process({built_executable("sigtool"), "validate", (dir / "huge-range.pdf").string()}, o);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("The signature's /ByteRange holds more than 64 numbers; a byte range is four."),
            std::string::npos)
      << r.out;
  if (kPeakRssIsTheProgramsOwn) {
    EXPECT_LT(r.peak_rss_kib, kFlatKiB);
  }
}

// An envelope 99 layers deep around 4 MiB: each layer read through the
// ones around it in small pieces, so that the layers' buffers do not pile
// up; the content comes out whole.
TEST(SigtoolMemory, ManyNestedEnvelopesAreUnwrappedInLittleMemory) {
  TempDir dir;
  std::string content(4 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string p7m = content;
  for (int layer = 0; layer < 99; ++layer) p7m = envelope(p7m);
  write_file(dir / "deep.p7m", p7m);

  ProcessOptions o;
  o.measure_peak_rss = true;
  ProcessResult r = run_process(
      {built_executable("sigtool"), "extract", (dir / "deep.p7m").string(), (dir / "content.bin").string()}, o);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(read_file(dir / "content.bin") == content);
  if (kPeakRssIsTheProgramsOwn) {
    EXPECT_LT(r.peak_rss_kib, kFlatKiB);
  }
}

// A PIN is read into memory from standard input: from then on (and before)
// the process writes no core file, whatever the core size limit says.
TEST(Sigtool, WritesNoCoreFileWhileItWaitsForThePin) {
  {
    TempDir control;
    if (!machine_writes_core_files(control.path())) GTEST_SKIP() << "this machine writes no core files";
  }
  TempDir dir;
  CoreDump dump = quit_and_see_core(
      {built_executable("sigtool"), "sign-p7m", "--lib", "/nonexistent.so", "--token", "T", "--cert-id", "01", "in",
       "out"},
      dir.path(), [](pid_t pid) { return asleep_in(pid, "sigtool"); });
  EXPECT_EQ(dump, CoreDump::NOT_WRITTEN);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
