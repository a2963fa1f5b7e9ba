// Builds BER and DER bytes by hand, for crafted test inputs.
#pragma once

#include <string>

namespace testing_support::ber {

inline std::string len(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string b;
  while (n) {
    b.insert(b.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | b.size())) + b;
}
inline std::string tlv(unsigned char tag, const std::string& content) {
  return std::string(1, static_cast<char>(tag)) + len(content.size()) + content;
}
// A constructed element of indefinite length.
inline std::string indef(unsigned char tag, const std::string& content) {
  return std::string(1, static_cast<char>(tag)) + '\x80' + content + std::string(2, '\0');
}
inline std::string seq(const std::string& c) { return tlv(0x30, c); }
inline std::string set(const std::string& c) { return tlv(0x31, c); }

inline std::string oid_data() { return tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01"); }
inline std::string oid_signed_data() { return tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02"); }
inline std::string oid_sha256() { return tlv(0x06, "\x60\x86\x48\x01\x65\x03\x04\x02\x01"); }
inline std::string oid_ecdsa_sha256() { return tlv(0x06, "\x2a\x86\x48\xce\x3d\x04\x03\x02"); }

// A signer info naming a key identifier, with the given signed attributes.
inline std::string signer_info(const std::string& attrs = "") {
  std::string s = tlv(0x02, "\x03") + tlv(0x80, "KEYID") + seq(oid_sha256());
  if (!attrs.empty()) s += tlv(0xA0, attrs);
  return seq(s + seq(oid_ecdsa_sha256()) + tlv(0x04, "sig"));
}

// A ContentInfo of signed data with the given encapContentInfo and signers.
inline std::string signed_data(const std::string& encap, const std::string& signers) {
  return seq(oid_signed_data() +
             tlv(0xA0, seq(tlv(0x02, "\x01") + set(seq(oid_sha256())) + encap + set(signers))));
}
inline std::string encap_data(const std::string& content) { return seq(oid_data() + tlv(0xA0, tlv(0x04, content))); }

}  // namespace testing_support::ber
