/*
 * Validates a .p7m envelope from the outside in, adding a result for each signer of each layer it
 * reads. The entry point loads the trust roots and builds one validation context that serves all
 * layers. The walk removes PEM armour if there is any, then opens, reads and descends until the
 * content is no longer signed data. Trouble in the outer layer is an error, while content further
 * in that is not a signed envelope simply ends the walk with the results so far.
 */
#include "crypto/crypto.h"
#include "log/log.h"
#include "quervel/i18n.h"
#include "quervel/signer/layer.h"
#include "quervel/signer/memory.h"
#include "quervel/signer/trust.h"
#include "quervel/signer/validate.h"
#include "quervel/signer/validate_log.h"

namespace quervel::signer {
namespace {

using pdfsig::ByteSource;

// Beyond this many envelopes inside each other the walk stops with an error
// instead of reporting a part of the file as valid.
constexpr int MAX_LAYERS = 32;

// The signers of one layer, appended to the result.
void record_signers(const pdfsig::P7mLayer& envelope, int layer, pathval::Context& context,
                    ValidationResult& result) {
  // Counts within one layer, so the numbering starts again at 1 in the next.
  int n = 0;
  for (const pdfsig::P7mSigner& signer : envelope.signers) {
    ++n;
    SignatureResult r;
    r.coverage = "ENTIRE_FILE";
    if (signer.certificate) {
      // Unreadable names or facts do not decide the outcome: the three records stay unset, the
      // signer goes by its number, and the path is still validated below.
      try {
        auto [s, i, q] = extract_signer_info(envelope.certificates[*signer.certificate].der());
        r.signer = s;
        r.issuer = i;
        r.qualified = q;
      } catch (const std::exception&) {
      }
    }
    r.signing_time = signer.signing_time;
    if (signer.certificate) {
      const pathval::Cert& cert = envelope.certificates[*signer.certificate];
      bool path_ok = false;
      std::string path_error;
      try {
        std::vector<pathval::UncheckedRevocation> unchecked;
        // The envelope's other certificates are offered for building the path. Revocation that
        // could not be checked is collected rather than thrown, so a path can be accepted and
        // still carry a revocation note; a path that fails carries none.
        pathval::validate(context, cert, envelope.all_but(*signer.certificate), &unchecked);
        r.revocation = revocation_info(unchecked);
        path_ok = true;
      } catch (const std::exception& e) {
        path_error = describe_error(e);
      }
      r.intact = signer.content_ok;
      r.valid = signer.signature_ok && path_ok && !signer.refusal;
      r.trusted = path_ok;
      // The summary names one cause: a refusal goes first, then a content or signature mismatch,
      // then the path's error. It stays empty when there is none.
      if (signer.refusal) {
        r.summary = "INVALID: " + refusal_reason(*signer.refusal);
      } else {
        r.summary = !signer.content_ok || !signer.signature_ok ? "INVALID" : path_ok ? "" : path_error;
      }
    }
    r.field_name = "Signer #" + std::to_string(n);
    if (r.signer && !r.signer->common_name.empty()) r.field_name = r.signer->common_name;
    // The second layer's first signer, if it has no common name, becomes "[2] Signer #1".
    if (layer > 1) r.field_name = "[" + std::to_string(layer) + "] " + r.field_name;
    // All three are needed because they answer different questions: intact covers the content,
    // valid the signature with its path, and trusted the path alone.
    r.bottom_line = r.intact && r.valid && r.trusted;
    if (!r.bottom_line) result.all_valid = false;
    log_signature_result(r);
    result.signatures.push_back(std::move(r));
  }
}

}  // namespace

void validate_p7m_layers(const ByteSource& data, const std::filesystem::path& file, pathval::Context& context,
                         ValidationResult& result) {
  // An envelope in PEM armour is validated as the DER inside it.
  std::optional<std::string> der;
  try {
    der = pdfsig::pem_envelope(data);
  } catch (const pdfsig::FormatError& e) {
    result.all_valid = false;
    result.error = unreadable_envelope(file, 1, e);
    return;
  }
  // Declared between der and layers on purpose: locals are destroyed in reverse order, so the
  // decoded bytes and the source over them last as long as the walk that reads them.
  std::optional<pdfsig::MemorySource> unarmoured;
  if (der) unarmoured.emplace(*der);
  pdfsig::P7mLayers layers(unarmoured ? static_cast<const ByteSource&>(*unarmoured) : data);
  for (int layer = 1;; ++layer) {
    // Checked before opening, so 32 nested envelopes are walked in full and a 33rd gives the
    // error. The signers already recorded stay in the result, but all_valid is cleared.
    if (layer > MAX_LAYERS) {
      result.all_valid = false;
      result.error = unreadable_envelope(
          file, layer,
          _f("it holds more than {count} envelopes inside each other.", {{"count", std::to_string(MAX_LAYERS)}}));
      return;
    }
    try {
      layers.open();
    } catch (const pdfsig::FormatError& e) {
      result.all_valid = false;
      result.error = unreadable_envelope(file, layer, e);
      return;
    }
    try {
      pdfsig::P7mLayer envelope = layers.read();
      // In the first layer this means the file is not a signed envelope at all. Deeper in, it is
      // just the content of the layer above, and the results recorded so far stand.
      if (envelope.content_type != crypto::oid::SIGNED_DATA) {
        if (layer == 1) {
          result.all_valid = false;
          result.error = "Not a signed CMS/PKCS#7 file.";
        }
        return;
      }
      if (envelope.signers.empty()) {
        if (layer == 1) {
          result.all_valid = false;
          result.error = "No signatures found in the P7M file.";
        }
        return;
      }
      qlog::debug(kValidationLogger, "Envelope layer " + std::to_string(layer) + ": " +
                                         std::to_string(envelope.signers.size()) + " signer(s)");
      record_signers(envelope, layer, context, result);
    } catch (const pdfsig::FormatError& e) {
      // The outer envelope's structure is broken: raised, in the words of
      // every other envelope that does not decode. Inside, the walk just ends.
      if (layer == 1) throw pdfsig::FormatError(unreadable_envelope(file, layer, e));
      qlog::debug("pdfsig", "The walk ends at layer " + std::to_string(layer) + ", which does not decode: " + e.what());
      return;
    } catch (const std::exception&) {
      if (layer == 1) throw;
      return;
    }
    // The next layer: the content, when it is itself signed data.
    if (!layers.descend()) return;
  }
}

namespace layer {

ValidationResult validate_p7m(const std::filesystem::path& input_file) {
  qlog::debug(kValidationLogger, "Validating the envelope " + input_file.string());
  // Loaded outside the wrapper below, so running out of memory over the trust bundles is not
  // blamed on the input file.
  std::vector<pathval::Cert> roots = load_trust_roots();
  return naming_the_file_when_memory_runs_out(input_file, Doing::VALIDATE, [&] {
    pathval::Context context(roots, validation_options());
    ValidationResult result;
    // Starts true and is only ever cleared during the walk, so one failing signer in any layer
    // settles it for the whole file.
    result.all_valid = true;
    pdfsig::FileSource file(input_file);
    validate_p7m_layers(file, input_file, context, result);
    return result;
  });
}

}  // namespace layer
}  // namespace quervel::signer
