#include <map>
#include <memory>

#include "crypto/crypto.h"
#include "quervel/signer/trust.h"
#include "quervel/signer/validate.h"

namespace quervel::signer {
namespace {

using pdfsig::ByteSource;
using pdfsig::Extent;

// Beyond this many envelopes inside each other the walk stops with an error
// instead of reporting a part of the file as valid.
constexpr int MAX_LAYERS = 32;

std::string layer_error(int layer, const std::string& why) {
  return "Failed to parse P7M (layer " + std::to_string(layer) + "): " + why;
}

// The signers of one layer, appended to the result.
void check_signers(const ByteSource& source, const pdfsig::SignedData& sd, int layer, pathval::Context& context,
                   ValidationResult& result) {
  std::vector<pathval::Cert> certs;
  for (const std::string& der : sd.certificates) {
    try {
      certs.push_back(pathval::Cert::from_der(der));
    } catch (const pathval::Error&) {
      throw pdfsig::FormatError("the envelope carries a malformed certificate");
    }
  }
  std::map<std::string, std::optional<std::string>> digests;  // by algorithm
  int n = 0;
  for (const pdfsig::CmsSigner& signer : sd.signers) {
    ++n;
    SignatureResult r;
    r.coverage = "ENTIRE_FILE";
    std::optional<std::size_t> found = pdfsig::find_signer_certificate(signer, certs);
    if (found) {
      try {
        auto [s, i, q] = extract_signer_info(certs[*found].der());
        r.signer = s;
        r.issuer = i;
        r.qualified = q;
      } catch (const std::exception&) {
      }
    }
    r.signing_time = pdfsig::signing_time_text(signer);
    if (found) {
      const pathval::Cert& cert = certs[*found];
      bool content_ok = false;
      if (sd.econtent) {
        try {
          if (signer.signed_attrs) {
            auto it = digests.find(signer.digest_oid);
            if (it == digests.end()) {
              std::optional<std::string> d;
              try {
                d = pdfsig::content_digest(source, sd, signer.digest_oid);
              } catch (const pdfsig::FormatError&) {
              }
              it = digests.emplace(signer.digest_oid, d).first;
            }
            content_ok = it->second && pdfsig::content_matches(signer, sd.econtent_type, *it->second);
          } else {
            content_ok = pdfsig::verify_signature(signer, cert, &source, &*sd.econtent);
          }
        } catch (const std::exception&) {
          content_ok = false;
        }
      }
      // Without signed attributes the signature is over the content: the
      // content check already verified it.
      bool signature_ok = signer.signed_attrs ? pdfsig::verify_signature(signer, cert, nullptr, nullptr) : content_ok;
      bool path_ok = false;
      std::string path_error;
      try {
        pathval::validate(context, cert, pdfsig::all_but(certs, *found));
        path_ok = true;
      } catch (const std::exception& e) {
        path_error = error_text(e);
      }
      r.intact = content_ok;
      r.valid = signature_ok && path_ok;
      r.trusted = path_ok;
      r.summary = !content_ok || !signature_ok ? "INVALID" : path_ok ? "" : path_error;
    }
    r.field_name = "Signer #" + std::to_string(n);
    if (r.signer && !r.signer->common_name.empty()) r.field_name = r.signer->common_name;
    if (layer > 1) r.field_name = "[" + std::to_string(layer) + "] " + r.field_name;
    r.bottom_line = r.intact && r.valid && r.trusted;
    if (!r.bottom_line) result.all_valid = false;
    result.signatures.push_back(std::move(r));
  }
}

}  // namespace

void validate_p7m_layers(const ByteSource& data, pathval::Context& context, ValidationResult& result) {
  const ByteSource* source = &data;
  // Each layer's content, read in place through the layers around it.
  struct Inner {
    pdfsig::Content content;
    std::unique_ptr<pdfsig::ContentSource> source;
  };
  std::vector<std::unique_ptr<Inner>> inner;
  for (int layer = 1;; ++layer) {
    if (layer > MAX_LAYERS) {
      result.all_valid = false;
      result.error = layer_error(layer, "too many envelopes inside each other");
      return;
    }
    pdfsig::BerCursor cursor(*source, {0, source->size()});
    pdfsig::BerElement outer;
    try {
      outer = pdfsig::open_content_info(cursor);
    } catch (const pdfsig::FormatError& e) {
      result.all_valid = false;
      result.error = layer_error(layer, e.what());
      return;
    }
    pdfsig::ContentInfo envelope;
    try {
      envelope = pdfsig::read_content_info(cursor, outer);
      if (envelope.content_type != crypto::oid::SIGNED_DATA) {
        if (layer == 1) {
          result.all_valid = false;
          result.error = "Not a signed CMS/PKCS#7 file.";
        }
        return;
      }
      if (envelope.signed_data->signers.empty()) {
        if (layer == 1) {
          result.all_valid = false;
          result.error = "No signatures found in the P7M file.";
        }
        return;
      }
      check_signers(*source, *envelope.signed_data, layer, context, result);
    } catch (const pdfsig::FormatError& e) {
      // The outer envelope's structure is broken: raised, in the words of
      // every other envelope that does not decode. Inside, the walk just ends.
      if (layer == 1) throw pdfsig::FormatError(layer_error(layer, e.what()));
      return;
    } catch (const std::exception&) {
      if (layer == 1) throw;
      return;
    }

    // The next layer: the content, when it is itself signed data.
    const pdfsig::SignedData& sd = *envelope.signed_data;
    if (!sd.econtent) return;
    try {
      auto next = std::make_unique<Inner>();
      next->content = *sd.econtent;
      next->source = std::make_unique<pdfsig::ContentSource>(*source, next->content);
      pdfsig::BerCursor probe(*next->source, {0, next->source->size()});
      pdfsig::BerElement e = pdfsig::open_content_info(probe);
      probe.enter(e);
      pdfsig::BerElement oid = probe.next(der::OID);
      std::string type = probe.read_content(oid, 64);
      if (der::oid_to_string({reinterpret_cast<const std::uint8_t*>(type.data()), type.size()}) !=
          crypto::oid::SIGNED_DATA) {
        return;
      }
      inner.push_back(std::move(next));
      source = inner.back()->source.get();
    } catch (const std::exception&) {
      return;
    }
  }
}

ValidationResult validate_p7m(const std::filesystem::path& input_file) {
  std::vector<pathval::Cert> roots = load_trust_roots();
  pathval::Context context(roots, validation_options());
  ValidationResult result;
  result.all_valid = true;
  pdfsig::FileSource file(input_file);
  validate_p7m_layers(file, context, result);
  return result;
}

}  // namespace quervel::signer
