// The envelopes of a .p7m for validation: each layer's SignedData read in
// place through the layers around it, its signers checked against its
// content.
#include <map>

#include "crypto/crypto.h"
#include "pdfsig/validate.h"

namespace pdfsig {

std::vector<pathval::Cert> P7mLayer::all_but(std::size_t skip) const { return pdfsig::all_but(certificates, skip); }

struct P7mLayers::Impl {
  // An inner layer's content and the source that reads it.
  struct Inner {
    Content content;
    std::unique_ptr<ContentSource> source;
  };

  explicit Impl(const ByteSource& base) : source(&base) {}

  const ByteSource* source;  // the current layer's bytes
  std::vector<std::unique_ptr<Inner>> inner;
  std::optional<BerCursor> cursor;
  BerElement outer;
  std::optional<SignedData> signed_data;  // of the layer read
};

P7mLayers::P7mLayers(const ByteSource& source) : impl_(std::make_unique<Impl>(source)) {}

P7mLayers::~P7mLayers() = default;

void P7mLayers::open() {
  Impl& m = *impl_;
  m.signed_data.reset();
  m.cursor.emplace(*m.source, Extent{0, m.source->size()});
  m.outer = open_content_info(*m.cursor);
}

P7mLayer P7mLayers::read() {
  Impl& m = *impl_;
  ContentInfo envelope = read_content_info(*m.cursor, m.outer);
  P7mLayer layer;
  layer.content_type = envelope.content_type;
  if (!envelope.signed_data) return layer;
  m.signed_data = std::move(envelope.signed_data);
  const SignedData& sd = *m.signed_data;
  if (sd.signers.empty()) return layer;

  for (const std::string& der : sd.certificates) {
    try {
      layer.certificates.push_back(pathval::Cert::from_der(der));
    } catch (const pathval::Error&) {
      throw FormatError("the envelope carries a malformed certificate");
    }
  }
  // The content's digest by algorithm, made once for the signers that use it.
  std::map<std::string, std::optional<std::string>> digests;
  for (const CmsSigner& signer : sd.signers) {
    P7mSigner& out = layer.signers.emplace_back();
    out.certificate = find_signer_certificate(signer, layer.certificates);
    out.signing_time = signing_time_text(signer);
    if (!out.certificate) continue;
    const pathval::Cert& cert = layer.certificates[*out.certificate];
    if (sd.econtent) {
      try {
        if (signer.signed_attrs) {
          auto it = digests.find(signer.digest_oid);
          if (it == digests.end()) {
            std::optional<std::string> d;
            try {
              d = content_digest(*m.source, sd, signer.digest_oid);
            } catch (const FormatError&) {
            }
            it = digests.emplace(signer.digest_oid, d).first;
          }
          out.content_ok = it->second && content_matches(signer, sd.econtent_type, *it->second);
        } else {
          out.content_ok = verify_signature(signer, cert, m.source, &*sd.econtent);
        }
      } catch (const std::exception&) {
        out.content_ok = false;
      }
    }
    // Without signed attributes the signature is over the content: the
    // content check already verified it.
    out.signature_ok = signer.signed_attrs ? verify_signature(signer, cert, nullptr, nullptr) : out.content_ok;
  }
  return layer;
}

bool P7mLayers::descend() {
  Impl& m = *impl_;
  if (!m.signed_data || !m.signed_data->econtent) return false;
  try {
    auto next = std::make_unique<Impl::Inner>();
    next->content = *m.signed_data->econtent;
    next->source = std::make_unique<ContentSource>(*m.source, next->content);
    BerCursor probe(*next->source, {0, next->source->size()});
    BerElement e = open_content_info(probe);
    probe.enter(e);
    BerElement oid = probe.next(der::OID);
    std::string type = probe.read_content(oid, 64);
    if (der::oid_to_string({reinterpret_cast<const std::uint8_t*>(type.data()), type.size()}) !=
        crypto::oid::SIGNED_DATA) {
      return false;
    }
    m.inner.push_back(std::move(next));
    m.source = m.inner.back()->source.get();
  } catch (const std::exception&) {
    return false;
  }
  m.signed_data.reset();
  m.cursor.reset();
  return true;
}

}  // namespace pdfsig
