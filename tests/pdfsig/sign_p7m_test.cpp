// The .p7m envelope the facility streams: accepted by openssl, element by
// element as CAdES-BES asks, for inputs around the copy's chunk size, and
// refused when the input changes while it is signed.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "pdfsig/pdfsig.h"
#include "support/key_signer.h"
#include "support/signed_files.h"
#include "support/shared_mapping.h"
#include "support/signing_pki.h"
#include "support/temp_dir.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Signs files through the streaming call and takes the resulting envelope apart again, comparing
// each piece with a value worked out from the inputs. One test walks over contents, key types and
// chains and also has openssl verify the result; another lets a signer alter the input in the
// middle of signing, so the change lands between the hashing and the end of the write. The last
// test looks at the signed attributes alone, for a date too late for UTCTime.
std::string str(const pdfsig::Bytes& b) { return std::string(b.begin(), b.end()); }
der::View view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Commits only after sign_p7m has returned: when it throws, the commit is skipped and unwinding
// destroys the output object, which the refusal rows rely on when they look for leftovers.
void sign_file(const fs::path& in, const fs::path& out, pdfsig::Signer& signer, bool detached, std::time_t t) {
  pdfsig::InputFile input(in);
  pdfsig::OutputFile file(out);
  pdfsig::sign_p7m(input, signer, detached, t, file);
  file.commit();
}

TEST(SignP7m, EnvelopesAreCadesBes) {
  const SigningPki& p = signing_pki();
  std::string binary;
  // The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0 and byte 256 is 1. The
  // seven bytes past 1 MiB differ from the first seven too, the first of them being 4177 mod 256 =
  // 81, so a copy that repeats or misplaces a block shows up.
  for (int i = 0; i < (1 << 20) + 7; ++i) binary += static_cast<char>(i * 7 + i / 251);
  struct Row {
    std::string label;
    std::string content;
    bool detached;
    bool ec;
    bool chain;
  };
  // Order matters: the row that signs again takes the envelope made by the row just before it,
  // which holds over 1 MiB.
  const Row rows[] = {
      {"empty", "", false, false, false},
      {"text, RSA with the chain", "Hello, P7M!\n", false, false, true},
      {"one chunk and a bit, EC", binary, false, true, false},
      {"a .p7m signed again", "", false, false, false},  // content filled below
      {"detached", "detached content", true, false, false},
  };
  std::string previous;
  const std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    TempDir dir;
    // The row is picked by its label, so renaming it in the table alone would quietly sign empty
    // content.
    std::string content = r.label == "a .p7m signed again" ? previous : r.content;
    write_file(dir / "in", content);
    KeySigner signer(r.ec ? p.ec.key_pem : p.rsa.key_pem, r.ec ? p.ec.der : p.rsa.der,
                     r.chain ? std::vector<std::string>{p.inter.der, p.root.der} : std::vector<std::string>{});
    sign_file(dir / "in", dir / "out.p7m", signer, r.detached, t);
    EXPECT_EQ(signer.signatures, 1);
    std::string out = read_file(dir / "out.p7m");
    previous = out;

    // openssl accepts it and gives back the content.
    std::optional<fs::path> content_file;
    // A detached envelope carries no content, so openssl must be handed the input file to check
    // the digest.
    if (r.detached) content_file = dir / "in";
    EXPECT_EQ(openssl_cms_verify(dir / "out.p7m", p.chain_pem, content_file), content);

    ParsedCms c = parse_cms(out);
    std::string sha256_null = str(der::sequence({der::oid("2.16.840.1.101.3.4.2.1"), der::null()}));
    EXPECT_EQ(c.content_type, "1.2.840.113549.1.7.2");
    EXPECT_EQ(c.version, 1);
    EXPECT_EQ(c.digest_algorithms, std::vector<std::string>{sha256_null});
    EXPECT_EQ(c.econtent_type, "1.2.840.113549.1.7.1");
    EXPECT_EQ(c.econtent.has_value(), !r.detached);
    if (c.econtent) {
      EXPECT_EQ(*c.econtent, content);
    }
    std::vector<std::string> certs{r.ec ? p.ec.der : p.rsa.der};
    if (r.chain) certs.insert(certs.end(), {p.inter.der, p.root.der});
    // The comparison depends on order, and DER sorts a SET OF by encoded bytes. std::string
    // compares characters as unsigned, which gives that same order.
    std::sort(certs.begin(), certs.end());
    EXPECT_EQ(c.certificates, certs);
    EXPECT_EQ(c.signer_count, 1u);
    EXPECT_EQ(c.signer_version, 1);
    EXPECT_EQ(c.digest_algorithm, sha256_null);
    EXPECT_FALSE(c.unsigned_attrs);
    // content-type, signing-time, message-digest, signing-certificate-v2.
    ASSERT_EQ(c.signed_attrs.size(), 4u);
    // The fixed positions follow from DER's sorting of the set: the attributes' length octets are
    // 24, 28 and 47, and the signing certificate's is larger still.
    EXPECT_EQ(c.signed_attrs[0].first, "1.2.840.113549.1.9.3");
    EXPECT_EQ(c.signed_attrs[1].first, "1.2.840.113549.1.9.5");
    EXPECT_EQ(c.signed_attrs[1].second, str(der::encode(der::UTC_TIME, view("231114221320Z"))));
    EXPECT_EQ(c.signed_attrs[2].first, "1.2.840.113549.1.9.4");
    EXPECT_EQ(c.signed_attrs[2].second, str(der::octet_string(pdfsig::sha256(view(content)))));
    EXPECT_EQ(c.signed_attrs[3].first, "1.2.840.113549.1.9.16.2.47");
    // The DER of the whole file is exactly one element.
    EXPECT_NO_THROW(der::parse_single(view(out)));
  }
}

// Changes the input when asked to sign, as another program writing the file
// at that moment would; optionally returns an outsized "signature", which
// changes the size of the envelope's length octets.
class ChangingSigner : public KeySigner {
 public:
  using Change = std::function<void(const fs::path&)>;
  ChangingSigner(const SigningPki& p, fs::path file, Change change, std::size_t outsized)
      : KeySigner(p.rsa.key_pem, p.rsa.der), file_(std::move(file)), change_(std::move(change)), outsized_(outsized) {}
  pdfsig::Bytes sign(pdfsig::View data) override {
    // The change comes before the real signature is computed, when the digest inside data is
    // already settled.
    if (change_) change_(file_);
    pdfsig::Bytes sig = KeySigner::sign(data);
    // 70000 is 0x11170, so the length needs three octets (83 01 11 70) where a real signature's
    // envelope fits in two. The padded value no longer verifies.
    if (outsized_) sig.resize(outsized_, 0x5A);
    return sig;
  }

 private:
  fs::path file_;
  Change change_;
  std::size_t outsized_;
};

void flip_first_byte(const fs::path& f) {
  std::string s = read_file(f);
  // Needs a non-empty file. The size stays at 3000 bytes, so the length alone cannot reveal this
  // change.
  s[0] ^= 1;
  write_file(f, s);
}

void append(const fs::path& f) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // signing goes on.
  std::ofstream(f, std::ios::binary | std::ios::app) << "appended";
}

TEST(SignP7m, WhatIsSignedIsWhatIsWritten) {
  const SigningPki& p = signing_pki();
  const std::string original(3000, 'a');
  // Written through a shared mapping whose page was written to before the
  // signing began: the file's size and times stay as they were.
  std::unique_ptr<SharedMapping> editor;
  // Captures editor by reference because it is still null here; each row sets it before signing.
  ChangingSigner::Change through_mapping = [&](const fs::path&) { editor->flip(1); };
  struct Row {
    std::string label;
    ChangingSigner::Change change;
    std::size_t outsized;  // 0: a real signature
    bool fails;
  };
  const Row rows[] = {
      {"input unchanged", nullptr, 0, false},
      {"input rewritten in place after it was read", flip_first_byte, 0, true},
      {"input appended to after it was read", append, 0, true},
      {"input written through a shared mapping after it was read", through_mapping, 0, true},
      {"length octets grow, input unchanged", nullptr, 70000, false},
      {"length octets grow, input changed", flip_first_byte, 70000, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    TempDir dir;
    write_file(dir / "in", original);
    editor = std::make_unique<SharedMapping>(dir / "in");
    ChangingSigner signer(p, dir / "in", r.change, r.outsized);
    try {
      sign_file(dir / "in", dir / "out.p7m", signer, false, std::time(nullptr));
      EXPECT_FALSE(r.fails);
    } catch (const pdfsig::SigningError& e) {
      EXPECT_TRUE(r.fails);
      EXPECT_STREQ(e.what(), "The input file changed while it was being signed.");
      EXPECT_FALSE(fs::exists(dir / "out.p7m"));
      // Only the input may remain, so a temporary output left behind would make the count 2.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
      continue;
    }
    std::string out = read_file(dir / "out.p7m");
    EXPECT_NO_THROW(der::parse_single(view(out)));
    ParsedCms c = parse_cms(out);
    EXPECT_EQ(c.econtent, original) << "the content that was read and hashed";
    EXPECT_EQ(c.signed_attrs[2].second, str(der::octet_string(pdfsig::sha256(view(original)))));
    // A padded signature cannot pass openssl, so only its size is checked.
    if (r.outsized) {
      EXPECT_EQ(c.signature.size(), r.outsized);
    } else {
      EXPECT_EQ(openssl_cms_verify(dir / "out.p7m", p.chain_pem), original);
    }
  }
}

TEST(SignP7m, SigningTimeAfter2049IsGeneralizedTime) {
  // 2556144000 is 2051-01-01 00:00:00 UTC, beyond a 32-bit time_t. UTCTime has a two-digit year,
  // and 51 would be read as 1951.
  pdfsig::Bytes attrs = pdfsig::signed_attributes(pdfsig::sha256({}), view(signing_pki().rsa.der), 2556144000);
  std::string s = str(attrs);
  // The searched bytes include the tag and length, so the same digits under another type would not
  // match.
  EXPECT_NE(s.find(str(der::encode(der::GENERALIZED_TIME, view("20510101000000Z")))), std::string::npos);
}

}  // namespace
