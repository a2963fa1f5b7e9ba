#include "quervel/signer/extract.h"

#include <cstring>
#include <string>
#include <system_error>

#include "der/der.h"
#include "pdfsig/pdfsig.h"

namespace quervel::signer {
namespace {

constexpr const char* kSignedData = "1.2.840.113549.1.7.2";

struct Range {
  std::size_t offset;
  std::size_t length;
};

bool is(const der::BerElement& e, const der::Tag& tag) {
  return e.tag.cls == tag.cls && e.tag.number == tag.number && e.tag.constructed == tag.constructed;
}

const der::BerElement& child(const std::vector<der::BerElement>& kids, std::size_t i, const der::Tag& tag,
                             const char* what) {
  if (i >= kids.size() || !is(kids[i], tag)) throw der::Error(std::string("BER: malformed ") + what);
  return kids[i];
}

// The ContentInfo at the start of `r` (bytes after it are ignored) and its
// content type.
std::pair<der::BerElement, std::vector<der::BerElement>> content_info(der::View data) {
  der::BerElement ci = der::ber_element(data, 0);
  if (!is(ci, der::SEQUENCE)) throw der::Error("BER: ContentInfo is not a SEQUENCE");
  std::vector<der::BerElement> kids = der::ber_children(data, ci);
  child(kids, 0, der::OID, "ContentInfo");
  return {ci, kids};
}

std::string oid_of(der::View data, const der::BerElement& e) {
  return der::oid_to_string(data.subspan(e.content_offset, e.content_length));
}

// One layer: the embedded content of the signedData ContentInfo at `r`,
// joined in place when it is a constructed OCTET STRING.
Range unwrap(std::vector<std::uint8_t>& buffer, Range r) {
  std::span<std::uint8_t> span(buffer.data() + r.offset, r.length);
  der::View data(span.data(), span.size());
  auto [ci, kids] = content_info(data);
  if (oid_of(data, kids[0]) != kSignedData) throw EnvelopeError("Not a signed CMS/PKCS#7 file.");
  const der::BerElement& explicit0 = child(kids, 1, der::context(0, true), "ContentInfo");
  std::vector<der::BerElement> inner = der::ber_children(data, explicit0);
  const der::BerElement& sd = child(inner, 0, der::SEQUENCE, "SignedData");
  std::vector<der::BerElement> sd_kids = der::ber_children(data, sd);
  child(sd_kids, 0, der::INTEGER, "SignedData version");
  child(sd_kids, 1, der::SET, "SignedData digestAlgorithms");
  const der::BerElement& encap = child(sd_kids, 2, der::SEQUENCE, "EncapsulatedContentInfo");
  std::vector<der::BerElement> encap_kids = der::ber_children(data, encap);
  child(encap_kids, 0, der::OID, "EncapsulatedContentInfo");
  if (encap_kids.size() < 2) throw EnvelopeError("P7M contains a detached signature (no embedded content).");
  const der::BerElement& e0 = child(encap_kids, 1, der::context(0, true), "eContent");
  std::vector<der::BerElement> octets = der::ber_children(data, e0);
  if (octets.empty() || octets[0].tag.cls != der::Class::UNIVERSAL ||
      octets[0].tag.number != der::OCTET_STRING.number) {
    throw der::Error("BER: malformed eContent");
  }
  const der::BerElement& os = octets[0];
  if (!os.tag.constructed) return {r.offset + os.content_offset, os.content_length};
  std::size_t n = der::ber_join_octet_string(span, os);
  return {r.offset + os.offset, n};
}

bool is_signed_envelope(const std::vector<std::uint8_t>& buffer, Range r) {
  try {
    der::View data(buffer.data() + r.offset, r.length);
    auto [ci, kids] = content_info(data);
    return oid_of(data, kids[0]) == kSignedData;
  } catch (const der::Error&) {
    return false;
  }
}

}  // namespace

std::vector<std::uint8_t> extract_p7m_data(std::vector<std::uint8_t> data) {
  Range r = unwrap(data, {0, data.size()});
  for (int layer = 2; is_signed_envelope(data, r); ++layer) {
    if (layer > kMaxEnvelopeLayers) {
      throw EnvelopeError("P7M nests more than " + std::to_string(kMaxEnvelopeLayers) + " envelopes.");
    }
    try {
      r = unwrap(data, r);
    } catch (const std::exception&) {
      break;  // an inner layer that does not unwrap is the content
    }
  }
  if (r.offset) std::memmove(data.data(), data.data() + r.offset, r.length);
  data.resize(r.length);
  return data;
}

std::vector<std::uint8_t> extract_p7m(const std::filesystem::path& input_file) {
  pdfsig::InputFile in(input_file);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(in.size()));
  if (in.read_at(0, data) != data.size()) {
    throw std::system_error(EIO, std::generic_category(), "Cannot read " + input_file.string());
  }
  return extract_p7m_data(std::move(data));
}

}  // namespace quervel::signer
