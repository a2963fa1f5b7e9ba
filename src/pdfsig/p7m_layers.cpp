// The envelopes of a .p7m for validation: each layer's SignedData read in
// place through the layers around it, its signers checked against its
// content. What makes a layer, and what a layer must be to decode, is the
// same for extraction.
#include <map>

#include "crypto/crypto.h"
#include "pdfsig/validate.h"

namespace pdfsig {

using Fault = CmsFormatError::Fault;

ContentInfo read_envelope(BerCursor& cursor, const BerElement& outer, const ContentRuns* runs,
                          std::vector<pathval::Cert>& certificates) {
  ContentInfo envelope = read_content_info(cursor, outer, runs);
  if (!envelope.signed_data) return envelope;
  // openssl decodes these as part of the envelope: one that does not decode
  // is no envelope for it.
  for (const std::string& der : envelope.signed_data->certificates) {
    try {
      certificates.push_back(pathval::Cert::from_der(der));
    } catch (const pathval::Error& e) {
      throw CmsFormatError(Fault::BAD_CERTIFICATE,
                           std::string("the envelope carries a malformed certificate: ") + e.what());
    }
  }
  for (const CmsSigner& signer : envelope.signed_data->signers) {
    if (signer.signed_attrs) parse_attributes(*signer.signed_attrs);
    if (signer.unsigned_attrs) parse_attributes(*signer.unsigned_attrs);
  }
  return envelope;
}

bool is_inner_envelope(const ByteSource& source) {
  try {
    BerCursor c(source, {0, source.size()});
    c.enter(open_content_info(c));
    BerElement type = c.next(der::OID);
    std::string oid = c.read_content(type, 64);
    if (der::oid_to_string({reinterpret_cast<const std::uint8_t*>(oid.data()), oid.size()}) !=
        crypto::oid::SIGNED_DATA) {
      return false;
    }
    c.enter(c.next(der::context(0, true)));
    c.enter(c.next(der::SEQUENCE));
    c.skip(c.next(der::INTEGER));
    c.skip(c.next(der::SET));
    c.enter(c.next(der::SEQUENCE));
    BerElement econtent_type = c.next(der::OID);
    oid = c.read_content(econtent_type, 64);
    std::string dotted = der::oid_to_string({reinterpret_cast<const std::uint8_t*>(oid.data()), oid.size()});
    // A time-stamp token (TSTInfo), or anything else signed, is a file of
    // its own that was signed: the content.
    return dotted == crypto::oid::DATA || dotted == crypto::oid::SIGNED_DATA;
  } catch (const std::exception&) {
    return false;
  }
}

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
  P7mLayer layer;
  ContentInfo envelope = read_envelope(*m.cursor, m.outer, nullptr, layer.certificates);
  layer.content_type = envelope.content_type;
  if (!envelope.signed_data) return layer;
  m.signed_data = std::move(envelope.signed_data);
  const SignedData& sd = *m.signed_data;
  if (sd.signers.empty()) layer.certificates.clear();

  // The content's digest by algorithm, made once for the signers that use it.
  std::map<std::string, std::optional<std::string>> digests;
  for (const CmsSigner& signer : sd.signers) {
    P7mSigner& out = layer.signers.emplace_back();
    out.certificate = find_signer_certificate(signer, layer.certificates);
    out.signing_time = signing_time_text(signer);
    if (!out.certificate) continue;
    const pathval::Cert& cert = layer.certificates[*out.certificate];
    out.refusal = signer_refusal(signer, sd.digest_algorithms);
    // openssl has no digest of the content for an algorithm it was not told
    // of before the content: no content check.
    bool unlisted = out.refusal && out.refusal->reason == SignerRefusal::Reason::UNLISTED_DIGEST;
    if (sd.econtent && !unlisted) {
      try {
        if (signer.signed_attrs) {
          auto it = digests.find(signer.digest_oid);
          if (it == digests.end()) {
            std::optional<std::string> d;
            try {
              d = content_digest(*m.source, sd, signer.digest_oid, Weak::ALLOWED);
            } catch (const FormatError&) {
            }
            it = digests.emplace(signer.digest_oid, d).first;
          }
          out.content_ok = it->second && content_matches(signer, sd.econtent_type, *it->second);
        } else {
          out.content_ok = verify_signature(signer, cert, m.source, &*sd.econtent, Weak::ALLOWED);
        }
      } catch (const std::exception&) {
        out.content_ok = false;
      }
    }
    // Without signed attributes the signature is over the content: the
    // content check already verified it.
    out.signature_ok =
        signer.signed_attrs ? verify_signature(signer, cert, nullptr, nullptr, Weak::ALLOWED) : out.content_ok;
  }
  return layer;
}

bool P7mLayers::descend() {
  Impl& m = *impl_;
  if (!m.signed_data || !m.signed_data->econtent) return false;
  auto next = std::make_unique<Impl::Inner>();
  next->content = *m.signed_data->econtent;
  next->source = std::make_unique<ContentSource>(*m.source, next->content);
  if (!is_inner_envelope(*next->source)) return false;
  m.inner.push_back(std::move(next));
  m.source = m.inner.back()->source.get();
  m.signed_data.reset();
  m.cursor.reset();
  return true;
}

}  // namespace pdfsig
