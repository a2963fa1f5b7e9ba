// Makes the inputs of bench/extract.sh in DIR, for each SIZE in MiB:
//   der_SIZEM.p7m  a .p7m as the program signs it: DER, the content in one
//                  OCTET STRING (signed with a test key, streamed)
//   ber_SIZEM.p7m  the BER form of `openssl cms -sign -stream`: indefinite
//                  lengths, the content in 4 KiB pieces (no signer: the
//                  extraction looks at none)
// The content is the same pseudo-random bytes in both.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "crypto/crypto.h"
#include "der/der.h"
#include "pdfsig/pdfsig.h"
#include "support/key_signer.h"
#include "support/pki.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

void write_content(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(((at + i) * 2654435761u) >> 13);
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - at)));
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_ber(const fs::path& content, const fs::path& path) {
  std::ifstream in(content, std::ios::binary);
  // Written in 1 MiB blocks, as the DER file is: the kernel keeps the pages
  // of a file written in small pieces in small units, which makes reading
  // it back slower and would weigh on the BER cells alone.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string pending;
  constexpr std::size_t block = 1 << 20;
  auto put = [&](const der::Bytes& b) {
    pending.append(reinterpret_cast<const char*>(b.data()), b.size());
    if (pending.size() < block) return;
    out.write(pending.data(), static_cast<std::streamsize>(block));
    pending.erase(0, block);
  };
  const der::Bytes eoc{0, 0};
  put({0x30, 0x80});
  put(der::oid(crypto::oid::SIGNED_DATA));
  put({0xA0, 0x80, 0x30, 0x80});
  put(der::integer(1));
  put(der::set_of({der::sequence({der::oid(crypto::oid::SHA256), der::null()})}));
  put({0x30, 0x80});
  put(der::oid(crypto::oid::DATA));
  put({0xA0, 0x80, 0x24, 0x80});
  std::string piece(4096, '\0');
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    put(der::octet_string({reinterpret_cast<const std::uint8_t*>(piece.data()), static_cast<std::size_t>(in.gcount())}));
  }
  put(eoc);  // the OCTET STRING
  put(eoc);  // [0]
  put(eoc);  // EncapsulatedContentInfo
  put(der::set_of({}));  // signerInfos
  put(eoc);  // SignedData
  put(eoc);  // [0]
  put(eoc);  // ContentInfo
  out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_extract_inputs DIR SIZE_MIB...\n";
    return 2;
  }
  fs::path dir = argv[1];
  fs::create_directories(dir);
  TestPki pki(dir / "pki");
  CertOptions ro;
  ro.subject = "/C=IT/O=Bench/CN=Bench Root";
  Issued root = pki.make_root("root", ro);
  CertOptions so;
  so.subject = "/C=IT/O=Bench/CN=Bench Signer";
  Issued signer_cert = pki.issue(root, "signer", so);
  for (int i = 2; i < argc; ++i) {
    std::string size = std::string(argv[i]) + "M";
    fs::path content = dir / ("content_" + size);
    write_content(content, std::stoull(argv[i]) << 20);
    {
      KeySigner signer(signer_cert.key_pem, signer_cert.der);
      pdfsig::InputFile in(content);
      pdfsig::OutputFile out(dir / ("der_" + size + ".p7m"));
      pdfsig::sign_p7m(in, signer, false, std::time(nullptr), out);
      out.commit();
    }
    write_ber(content, dir / ("ber_" + size + ".p7m"));
  }
  fs::remove_all(dir / "pki");
  return 0;
}
