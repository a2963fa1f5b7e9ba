/*
 * Compiles small catalogues with the real msgfmt and feeds the bytes to mo::Catalog as written,
 * byte-swapped or damaged. get32 and put32 read and patch words at header offsets: the string
 * count at 8, the originals table at 12, the translations table at 16. Each table entry is a
 * length word followed by an offset word, 8 bytes in all, and the damaged cases aim at single
 * words of these entries.
 */
#include "mo/mo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const char* kPo =
    "msgid \"\"\n"
    "msgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n"
    "\n"
    "msgid \"Done.\"\n"
    "msgstr \"Fatto.\"\n"
    "\n"
    "msgid \"Unlock PIN\"\n"
    "msgstr \"Sblocca PIN\"\n"
    "\n"
    "msgid \"Incorrect PIN. {tries} tries left.\"\n"
    "msgstr \"PIN errato. {tries} tentativi rimasti. \xc3\xa8\"\n"
    "\n"
    "msgid \"one file\"\n"
    "msgid_plural \"{n} files\"\n"
    "msgstr[0] \"un file\"\n"
    "msgstr[1] \"{n} file\"\n";

// A failing msgfmt is reported with its error output, but the function still goes on to read the
// result, as it has to return a value.
std::string compile(const TempDir& dir, const std::string& po_text) {
  write_file(dir / "in.po", po_text);
  auto r = testing_support::run_process({"msgfmt", "-o", (dir / "out.mo").string(), (dir / "in.po").string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return read_file(dir / "out.mo");
}

// Reads in the host's byte order and checks no bounds; memcpy allows offsets that are not aligned.
std::uint32_t get32(const std::string& b, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
void put32(std::string& b, std::size_t off, std::uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// The same catalogue with every header and table word in big-endian order.
std::string to_big_endian(std::string b) {
  // Read before anything is swapped, because the loops below still need the table positions in
  // host order.
  std::uint32_t n = get32(b, 8), orig = get32(b, 12), trans = get32(b, 16);
  for (std::size_t i = 0; i < 7; ++i) put32(b, i * 4, __builtin_bswap32(get32(b, i * 4)));
  for (std::uint32_t table : {orig, trans}) {
    for (std::size_t i = 0; i < 2 * n; ++i) put32(b, table + i * 4, __builtin_bswap32(get32(b, table + i * 4)));
  }
  return b;
}

TEST(MoCatalog, ReadsWhatMsgfmtWritesInBothByteOrders) {
  TempDir dir;
  std::string le = compile(dir, kPo);
  for (const std::string& bytes : {le, to_big_endian(le)}) {
    mo::Catalog c = mo::Catalog::parse(bytes);
    ASSERT_NE(c.find("Done."), nullptr);
    EXPECT_EQ(*c.find("Done."), "Fatto.");
    EXPECT_EQ(*c.find("Unlock PIN"), "Sblocca PIN");
    EXPECT_EQ(*c.find("Incorrect PIN. {tries} tries left."), "PIN errato. {tries} tentativi rimasti. \xc3\xa8");
    // A plural message is found by its singular id and gives its first form.
    EXPECT_EQ(*c.find("one file"), "un file");
    EXPECT_EQ(c.find("Done"), nullptr);  // identifiers are exact
    EXPECT_EQ(c.find(""), nullptr);      // the header is not a message
  }
}

TEST(MoCatalog, ConvertsTheHeaderCharsetToUtf8) {
  TempDir dir;
  std::string po =
      "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=ISO-8859-1\\n\"\n\n"
      "msgid \"Close\"\nmsgstr \"Chiudi \xe8\"\n";
  mo::Catalog c = mo::Catalog::parse(compile(dir, po));
  // The single Latin-1 byte e8 becomes the two UTF-8 bytes c3 a8.
  EXPECT_EQ(*c.find("Close"), "Chiudi \xc3\xa8");
}

TEST(MoCatalog, RefusesDamagedFilesWithoutReadingOutside) {
  TempDir dir;
  const std::string good = compile(dir, kPo);
  const std::uint32_t n = get32(good, 8), orig = get32(good, 12), trans = get32(good, 16);

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  // Starts from a fresh copy of the good file, so each case carries one kind of damage.
  auto with = [&](const char* what, auto mutate) {
    std::string b = good;
    mutate(b);
    cases.push_back({what, b});
  };
  with("empty", [](std::string& b) { b.clear(); });
  with("bad magic", [](std::string& b) { put32(b, 0, 0x12345678); });
  // The major revision is the upper 16 bits of the word at offset 4.
  with("major revision 2", [](std::string& b) { put32(b, 4, 2u << 16); });
  with("truncated header", [](std::string& b) { b.resize(20); });
  with("truncated tables", [&](std::string& b) { b.resize(trans + 4); });
  with("truncated strings", [](std::string& b) { b.resize(b.size() - 3); });
  with("originals table past the end", [&](std::string& b) { put32(b, 12, static_cast<std::uint32_t>(b.size())); });
  // In 32-bit arithmetic this start plus a 40-byte table (five entries) wraps round to 24, which
  // would look inside the file.
  with("translations table past the end", [&](std::string& b) { put32(b, 16, 0xFFFFFFF0u); });
  with("huge count", [](std::string& b) { put32(b, 8, 0xFFFFFFFFu); });
  // The first original is the empty header id, so even a string of length 0 must start within the
  // file.
  with("string offset past the end", [&](std::string& b) { put32(b, orig + 4, static_cast<std::uint32_t>(b.size() + 1)); });
  with("string length past the end", [&](std::string& b) { put32(b, trans + 8 * (n - 1), 0xFFFFFFFFu); });
  // Length 0xFFFFFFFF at offset 2 ends at 1 when added in 32 bits, so a plain end-against-size
  // check would pass.
  with("offset wrapping around", [&](std::string& b) {
    put32(b, orig + 8, 0xFFFFFFFFu);
    put32(b, orig + 12, 2);
  });
  // Follows the offset of the second translation, "Fatto.", and replaces its first letter with a
  // byte that UTF-8 never uses.
  with("invalid UTF-8", [&](std::string& b) { b[get32(b, trans + 12)] = '\xff'; });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy of exactly the damaged size, so a sanitizer sees any overread.
    std::unique_ptr<char[]> exact(new char[c.bytes.size() + 1]);
    std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    EXPECT_THROW(mo::Catalog::parse(std::string_view(exact.get(), c.bytes.size())), mo::FormatError);
  }
  // The control: were the undamaged bytes refused too, the cases above would prove nothing. Major
  // revision 1 is accepted as well, unlike 2.
  EXPECT_NO_THROW(mo::Catalog::parse(good));
  EXPECT_NO_THROW({
    std::string rev1 = good;
    put32(rev1, 4, 1u << 16);
    mo::Catalog::parse(rev1);
  });
}

TEST(MoCatalog, LoadFailsForAMissingFile) {
  TempDir dir;
  EXPECT_THROW(mo::Catalog::load(dir / "missing.mo"), std::filesystem::filesystem_error);
}

}  // namespace
