// Unwrapping .p7m envelopes: ours, openssl's BER streaming form, nested
// layers, and files crafted to exhaust the stack or the patience; each in
// its three forms (a file to bytes, bytes to bytes, a file to a file).
#include "quervel/signer/extract.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "der/der.h"
#include "pdfsig/pdfsig.h"
#include "quervel/i18n.h"
#include "quervel/token.h"
#include "support/key_signer.h"
#include "support/pdfs.h"
#include "support/pki.h"
#include "support/signing_pki.h"
#include "support/temp_dir.h"
#include "text/bytes.h"

namespace {

using namespace testing_support;
using namespace std::string_literals;
using quervel::signer::EnvelopeError;
using quervel::signer::extract_p7m;
using quervel::signer::extract_p7m_data;
using quervel::signer::extract_p7m_to_file;
namespace fs = std::filesystem;

using text::Bytes;
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A minimal signedData envelope (no certificates or signers: unwrapping
// looks at neither).
Bytes envelope(const Bytes& content, bool detached = false, const char* type = "1.2.840.113549.1.7.2") {
  Bytes encap = detached ? der::sequence({der::oid("1.2.840.113549.1.7.1")})
                         : der::sequence({der::oid("1.2.840.113549.1.7.1"), der::explicit_tag(0, der::octet_string(content))});
  Bytes sd = der::sequence({der::integer(1), der::set_of({}), encap, der::set_of({})});
  return der::sequence({der::oid(type), der::explicit_tag(0, sd)});
}

Bytes signed_by_us(const Bytes& content) {
  TempDir dir;
  write_file(dir / "in", str(content));
  const SigningPki& p = signing_pki();
  KeySigner signer(p.rsa.key_pem, p.rsa.der);
  {
    pdfsig::InputFile in(dir / "in");
    pdfsig::OutputFile out(dir / "out.p7m");
    pdfsig::sign_p7m(in, signer, false, std::time(nullptr), out);
    out.commit();
  }
  return bytes(read_file(dir / "out.p7m"));
}

// The content by each form; they must agree.
Bytes extract_every_way(const fs::path& file) {
  Bytes from_file = extract_p7m(file);
  EXPECT_EQ(extract_p7m_data(bytes(read_file(file))), from_file) << "bytes to bytes";
  fs::path out = file.parent_path() / "extracted";
  extract_p7m_to_file(file, out);
  EXPECT_EQ(bytes(read_file(out)), from_file) << "a file to a file";
  fs::remove(out);
  return from_file;
}

// `content` as a constructed OCTET STRING of `piece`-byte pieces, as the
// eContent of an envelope.
Bytes envelope_in_pieces(const Bytes& content, std::size_t piece) {
  Bytes os{0x24, 0x80};
  for (std::size_t at = 0; at < content.size(); at += piece) {
    Bytes p = der::octet_string(Bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
                                      content.begin() + static_cast<std::ptrdiff_t>(std::min(content.size(), at + piece))));
    os.insert(os.end(), p.begin(), p.end());
  }
  os.insert(os.end(), {0, 0});
  Bytes encap = der::sequence({der::oid("1.2.840.113549.1.7.1"), der::encode(der::context(0, true), os)});
  Bytes sd = der::sequence({der::integer(1), der::set_of({}), encap, der::set_of({})});
  return der::sequence({der::oid("1.2.840.113549.1.7.2"), der::explicit_tag(0, sd)});
}

TEST(ExtractP7m, ReturnsTheInnermostContent) {
  const SigningPki& p = signing_pki();
  TempDir dir;
  Bytes doc = bytes("%PDF-1.4 pretend\n\x00\xff binary"s);
  Bytes once = signed_by_us(doc);
  Bytes twice = signed_by_us(once);
  Bytes thrice = signed_by_us(twice);
  write_file(dir / "doc.txt", str(doc));
  openssl({"cms", "-sign", "-binary", "-nodetach", "-stream", "-outform", "DER", "-in", (dir / "doc.txt").string(),
           "-signer", p.rsa.cert_pem.string(), "-inkey", p.rsa.key_pem.string(), "-out", (dir / "ber.p7m").string()});
  Bytes ber = bytes(read_file(dir / "ber.p7m"));
  ASSERT_EQ(ber[1], 0x80) << "openssl's streaming form uses indefinite lengths";
  Bytes other_type = der::sequence({der::oid("1.2.840.113549.1.7.3"), der::explicit_tag(0, der::sequence({}))});
  Bytes detached_inner = envelope(doc, true);
  Bytes large(3 << 20);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31 + i / 4093);
  Bytes large_odd = large;
  large_odd.insert(large_odd.end(), large.begin(), large.begin() + 12345);
  // Looks like an envelope, and its content is cut off after a few pieces.
  Bytes broken_late = envelope_in_pieces(bytes(std::string(300, 'b')), 10);
  broken_late.resize(broken_late.size() - 40);

  struct Row {
    std::string label;
    Bytes file;
    Bytes want;
  };
  const Row rows[] = {
      {"one layer", once, doc},
      {"two layers", twice, doc},
      {"three layers", thrice, doc},
      {"BER, indefinite lengths, constructed OCTET STRING", ber, doc},
      {"a line break after the envelope", der::concat({once, bytes("\r\n")}), doc},
      {"empty content", envelope({}), {}},
      {"inner envelope without content", envelope(detached_inner), detached_inner},
      {"inner ContentInfo of another type", envelope(other_type), other_type},
      {"inner signedData that is broken inside", envelope(bytes(std::string("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0\x00", 15))),
       bytes(std::string("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0\x00", 15))},
      {"inner content that is not ASN.1", envelope(bytes("plain text")), bytes("plain text")},
      {"content of 3 MiB, in more than one block", signed_by_us(large), large},
      {"content of 3 MiB and some in pieces of 4,093 bytes: blocks end inside pieces",
       envelope_in_pieces(large_odd, 4093), large_odd},
      {"two layers, the inner one in pieces of 5 bytes", envelope_in_pieces(envelope(doc), 5), doc},
      {"two layers, the inner one in pieces of 1 byte", envelope_in_pieces(envelope(doc), 1), doc},
      {"an inner envelope that breaks after some of its content", envelope(broken_late), broken_late},
      {"content shorter than an envelope's first octets", envelope(bytes("0")), bytes("0")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    write_file(dir / "f.p7m", str(r.file));
    EXPECT_EQ(extract_every_way(dir / "f.p7m"), r.want);
  }
}

TEST(ExtractP7m, NestedConstructedStringsAreJoined) {
  // eContent as OCTET STRING (indefinite) { "ab", OCTET STRING (definite) { "cd", OCTET STRING (indefinite) { "e" } } }
  Bytes inner = der::concat({der::octet_string(bytes("cd")), Bytes{0x24, 0x80}, der::octet_string(bytes("e")), Bytes{0, 0}});
  Bytes os = der::concat({Bytes{0x24, 0x80}, der::octet_string(bytes("ab")),
                          der::encode(der::Tag{der::Class::UNIVERSAL, true, 4}, inner), Bytes{0, 0}});
  Bytes encap = der::sequence({der::oid("1.2.840.113549.1.7.1"), der::encode(der::context(0, true), os)});
  Bytes sd = der::sequence({der::integer(1), der::set_of({}), encap, der::set_of({})});
  Bytes ci = der::sequence({der::oid("1.2.840.113549.1.7.2"), der::explicit_tag(0, sd)});
  EXPECT_EQ(str(extract_p7m_data(ci)), "abcde");
  // The same joined content as the next layer's envelope.
  Bytes two = envelope(envelope(bytes("deep")));
  EXPECT_EQ(str(extract_p7m_data(two)), "deep");
}

// The sentence for an envelope that does not decode: the file's name, or
// "The data" for bytes of no file, and the reason.
std::string unreadable(const std::string& name, const std::string& reason) {
  return "Failed to parse P7M (layer 1): " + (name.empty() ? std::string("The data") : "\"" + name + "\"") +
         " cannot be read as a signed envelope: " + reason;
}

TEST(ExtractP7m, OuterFailuresAreErrorsInWords) {
  TempDir dir;
  write_pdf(dir / "doc.pdf", {});
  Bytes truncated = signed_by_us(bytes("abc"));
  truncated.resize(40);
  Bytes no_version = der::sequence(
      {der::oid("1.2.840.113549.1.7.2"),
       der::explicit_tag(0, der::sequence({der::set_of({}), der::sequence({der::oid("1.2.840.113549.1.7.1")})}))});
  const std::string not_cms =
      "it is not a CMS (PKCS#7) envelope, in binary or PEM form. Check that this is the signed file.";
  struct Row {
    std::string label;
    Bytes file;
    std::string error;            // the reason of the sentence, or the whole text
    bool envelope_error = false;  // the whole text of an EnvelopeError, else a reason
  };
  const Row rows[] = {
      {"empty file", {}, "the file is empty."},
      {"a PDF", bytes(read_file(dir / "doc.pdf")), not_cms},
      {"base64 text", bytes("MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwGggCSABAtk\n"), not_cms},
      {"truncated", truncated,
       "it ends before the envelope is complete, as if the file was cut short. Ask its sender for a new copy."},
      {"SignedData without its version", no_version,
       "a part that every signed envelope holds is missing or out of place."},
      {"ContentInfo of type data", envelope(bytes("x"), false, "1.2.840.113549.1.7.1"), "Not a signed CMS/PKCS#7 file.",
       true},
      {"detached outer envelope", envelope(bytes("x"), true),
       "P7M contains a detached signature (no embedded content).", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    write_file(dir / "f.p7m", str(r.file));
    auto expect_error = [&](const std::function<void()>& extract, const std::string& name) {
      try {
        extract();
        ADD_FAILURE() << "extracted";
      } catch (const EnvelopeError& e) {
        EXPECT_TRUE(r.envelope_error);
        EXPECT_EQ(e.what(), r.error);
      } catch (const der::Error& e) {
        EXPECT_FALSE(r.envelope_error);
        EXPECT_EQ(e.what(), unreadable(name, r.error));
      }
    };
    expect_error([&] { extract_p7m(dir / "f.p7m"); }, "f.p7m");
    expect_error([&] { extract_p7m_data(r.file); }, "");
    expect_error([&] { extract_p7m_to_file(dir / "f.p7m", dir / "out"); }, "f.p7m");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  EXPECT_THROW(extract_p7m(dir / "missing.p7m"), std::system_error);
}

// Writing the content to a file: nothing is written unless all of it is,
// the input may be the output, and an output that is no file is refused.
TEST(ExtractP7m, ToAFileCompleteOrNotAtAll) {
  TempDir dir;
  Bytes doc(2 << 20, 'd');
  Bytes once = signed_by_us(doc);
  write_file(dir / "doc.p7m", str(once));
  // Cut inside the content, after a part of it could have been written.
  write_file(dir / "cut.p7m", str(Bytes(once.begin(), once.begin() + (1 << 20))));
  write_file(dir / "old", "old");
  try {
    extract_p7m_to_file(dir / "cut.p7m", dir / "old");
    ADD_FAILURE() << "extracted";
  } catch (const der::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to parse P7M (layer 1): ")) << e.what();
  }
  EXPECT_EQ(read_file(dir / "old"), "old");

  extract_p7m_to_file(dir / "doc.p7m", dir / "doc.p7m");
  EXPECT_EQ(bytes(read_file(dir / "doc.p7m")), doc) << "the input replaced by its content";

  fs::create_directories(dir / "folder");
  write_file(dir / "doc.p7m", str(once));
  EXPECT_THROW(extract_p7m_to_file(dir / "doc.p7m", dir / "folder"), pdfsig::NotAFileError);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4) << "nothing left behind";
}

TEST(ExtractP7m, CraftedFilesEndInAClearError) {
  // The layer limit: kMaxEnvelopeLayers layers unwrap, one more is refused.
  Bytes layers = bytes("core");
  for (int i = 0; i < quervel::signer::kMaxEnvelopeLayers; ++i) layers = envelope(layers);
  EXPECT_EQ(str(extract_p7m_data(layers)), "core");
  try {
    extract_p7m_data(envelope(layers));
    ADD_FAILURE() << "extracted";
  } catch (const EnvelopeError& e) {
    EXPECT_STREQ(e.what(), "P7M nests more than 100 envelopes.");
  }
  // Constructed strings nested a hundred thousand deep: the decoder's error, no deep stack.
  Bytes deep;
  for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0x24, 0x80});
  for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0x00, 0x00});
  Bytes encap = der::concat({Bytes{0x30, 0x80}, der::oid("1.2.840.113549.1.7.1"), Bytes{0xa0, 0x80}, deep, Bytes{0, 0, 0, 0}});
  Bytes sd = der::concat({Bytes{0x30, 0x80}, der::integer(1), der::set_of({}), encap, Bytes{0, 0}});
  Bytes ci = der::concat({Bytes{0x30, 0x80}, der::oid("1.2.840.113549.1.7.2"), Bytes{0xa0, 0x80}, sd, Bytes{0, 0, 0, 0}});
  EXPECT_THROW(extract_p7m_data(ci), der::Error);
}

// `der` in PEM armour under `name`, base64 in lines of 64.
Bytes armoured(const Bytes& der, const std::string& name) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string out = "-----BEGIN " + name + "-----\n";
  for (std::size_t at = 0; at < b64.size(); at += 64) out += b64.substr(at, 64) + "\n";
  return bytes(out + "-----END " + name + "-----\n");
}

TEST(ExtractP7m, AnEnvelopeInPemArmourGivesItsContent) {
  TempDir dir;
  Bytes content = bytes("the signed text\n");
  Bytes once = signed_by_us(content);
  for (const Bytes& file : {armoured(once, "PKCS7"), armoured(once, "CMS"), armoured(envelope(once), "CMS")}) {
    write_file(dir / "f.p7m", str(file));
    EXPECT_EQ(extract_every_way(dir / "f.p7m"), content);
  }
  // Armour that does not decode is the outer envelope's failure.
  Bytes cut = armoured(once, "PKCS7");
  cut.resize(str(cut).find("-----END"));
  write_file(dir / "cut.p7m", str(cut));
  try {
    extract_p7m(dir / "cut.p7m");
    ADD_FAILURE() << "extracted";
  } catch (const der::Error& e) {
    EXPECT_EQ(e.what(), unreadable("cut.p7m",
                                   "its PEM text is damaged (its base64 does not decode, or its END line "
                                   "is missing)."));
  }
}

TEST(ExtractP7m, AContentWithMoreBesideItIsRefusedAsValidationRefusesIt) {
  // The content followed by a second OCTET STRING inside its [0], or by an
  // element after the [0]: refused in the outer envelope; an inner
  // envelope of that shape is the content.
  auto shaped = [](bool after_zero) {
    Bytes inside = der::concat({der::octet_string(bytes("x")), der::octet_string(bytes("more"))});
    Bytes encap = after_zero ? der::sequence({der::oid("1.2.840.113549.1.7.1"), der::explicit_tag(0, der::octet_string(bytes("x"))),
                                              der::octet_string(bytes("more"))})
                             : der::sequence({der::oid("1.2.840.113549.1.7.1"), der::encode(der::context(0, true), inside)});
    Bytes sd = der::sequence({der::integer(1), der::set_of({}), encap, der::set_of({})});
    return der::sequence({der::oid("1.2.840.113549.1.7.2"), der::explicit_tag(0, sd)});
  };
  TempDir dir;
  for (bool after_zero : {false, true}) {
    SCOPED_TRACE(after_zero ? "an element after the [0]" : "a second OCTET STRING in the [0]");
    Bytes outer = shaped(after_zero);
    write_file(dir / "f.p7m", str(outer));
    try {
      extract_p7m(dir / "f.p7m");
      ADD_FAILURE() << "extracted";
    } catch (const der::Error& e) {
      EXPECT_EQ(e.what(), unreadable("f.p7m",
                                     "it holds data where the envelope must end, which programs would read "
                                     "in different ways."));
    }
    write_file(dir / "f.p7m", str(envelope(outer)));
    EXPECT_EQ(extract_every_way(dir / "f.p7m"), outer);
  }
}

// Content larger than the memory the process may have: a sentence that
// names the file, not "std::bad_alloc". The envelope is sparse (2 GiB of
// zeros) and the child's address space is capped at 1 GiB, so that holding
// the content fails at once.
TEST(ExtractP7m, ContentLargerThanTheMemoryLeftNamesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the cap leaves";
#else
  TempDir dir;
  const std::uint64_t size = std::uint64_t{2} << 30;
  // Each header counts the content's `size` bytes, which follow it all.
  Bytes octets = der::encode_header(der::OCTET_STRING, size);
  Bytes econtent = der::encode_header(der::context(0, true), octets.size() + size);
  Bytes encap_fixed = der::concat({der::oid("1.2.840.113549.1.7.1"), econtent, octets});
  Bytes encap = der::encode_header(der::SEQUENCE, encap_fixed.size() + size);
  Bytes sd_fixed = der::concat({der::integer(1), der::set_of({}), encap, encap_fixed});
  Bytes sd = der::encode_header(der::SEQUENCE, sd_fixed.size() + size);
  Bytes content = der::encode_header(der::context(0, true), sd.size() + sd_fixed.size() + size);
  Bytes ci_fixed = der::concat({der::oid("1.2.840.113549.1.7.2"), content, sd, sd_fixed});
  Bytes ci = der::encode_header(der::SEQUENCE, ci_fixed.size() + size);
  fs::path file = dir / "huge.p7m";
  write_file(file, str(ci) + str(ci_fixed));
  fs::resize_file(file, ci.size() + ci_fixed.size() + size);
  auto capped = [&] {
    struct rlimit cap {};
    cap.rlim_cur = cap.rlim_max = std::uint64_t{1} << 30;
    setrlimit(RLIMIT_AS, &cap);
    try {
      extract_p7m(file);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::_Exit(3);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(capped(), ::testing::ExitedWithCode(3),
              "^Not enough memory to extract the content of " + file.string() + "\\.\n$");
#endif
}

// The Extract dialog's refusals, in the user's language.
TEST(ExtractP7m, RefusalsInTheUsersLanguage) {
  quervel::setup_locale("it");
  TempDir dir;
  const std::pair<Bytes, std::string> rows[] = {
      {envelope(bytes("x"), false, "1.2.840.113549.1.7.1"), "Non \u00e8 un file CMS/PKCS#7 firmato."},
      {envelope(bytes("x"), true), "Il P7M contiene una firma separata (senza contenuto incorporato)."},
  };
  for (const auto& [file, italian] : rows) {
    write_file(dir / "f.p7m", str(file));
    try {
      extract_p7m_to_file(dir / "f.p7m", dir / "out");
      ADD_FAILURE() << "extracted";
    } catch (const EnvelopeError& e) {
      EXPECT_EQ(quervel::error_message(e), italian);
    }
  }
  try {
    extract_p7m(dir / "missing.p7m");
    ADD_FAILURE() << "extracted";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(quervel::error_message(e).starts_with("Impossibile aprire " + (dir / "missing.p7m").string() + ": "))
        << quervel::error_message(e);
  }
  quervel::reset_translator_for_testing();
}

}  // namespace
