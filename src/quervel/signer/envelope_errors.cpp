// An envelope that cannot be read, in words a person can act on; the
// decoder's own text goes to the debug records.
#include "log/log.h"
#include "quervel/i18n.h"
#include "quervel/signer/layer.h"

namespace quervel::signer {
namespace {

using Fault = pdfsig::CmsFormatError::Fault;

// Each text is the end of a sentence that unreadable_envelope begins, so it starts in lower case
// after the colon and brings its own full stop.
std::string reason_for(Fault fault) {
  switch (fault) {
    case Fault::EMPTY: return _("the file is empty.");
    case Fault::NOT_CMS:
      return _("it is not a CMS (PKCS#7) envelope, in binary or PEM form. Check that this is the signed file.");
    case Fault::CUT_SHORT:
      return _("it ends before the envelope is complete, as if the file was cut short. Ask its sender for a new copy.");
    case Fault::DAMAGED:
      return _("its encoding is damaged, with bytes that no CMS writer produces. Ask its sender for a new copy.");
    case Fault::MISPLACED: return _("a part that every signed envelope holds is missing or out of place.");
    case Fault::EXTRA:
      return _("it holds data where the envelope must end, which programs would read in different ways.");
    case Fault::TOO_LARGE: return _("one of its parts is larger than in any genuine envelope.");
    case Fault::TOO_DEEP: return _("its parts are nested deeper than in any genuine envelope.");
    case Fault::BAD_CERTIFICATE: return _("it carries a certificate that cannot be read.");
    case Fault::BAD_ARMOUR:
      return _("its PEM text is damaged (its base64 does not decode, or its END line is missing).");
  }
  // Reached when `fault` holds a value that no case names. It repeats the DAMAGED text, so the
  // sentence always gets a reason and the function never runs off its end without a return value.
  return _("its encoding is damaged, with bytes that no CMS writer produces. Ask its sender for a new copy.");
}

}  // namespace

// Only the sentence is translated; the prefix with the layer number stays in English. For
// /docs/a.p7m, layer 1 and the EMPTY reason, the result is: Failed to parse P7M (layer 1): "a.p7m"
// cannot be read as a signed envelope: the file is empty.
std::string unreadable_envelope(const std::filesystem::path& file, int layer, const std::string& reason) {
  std::string sentence = file.empty()
                             ? _f("The data cannot be read as a signed envelope: {reason}", {{"reason", reason}})
                             : _f("\"{name}\" cannot be read as a signed envelope: {reason}",
                                  {{"name", file.filename().string()}, {"reason", reason}});
  return "Failed to parse P7M (layer " + std::to_string(layer) + "): " + sentence;
}

std::string unreadable_envelope(const std::filesystem::path& file, int layer, const std::exception& error) {
  // The cast is made on a pointer, so another kind of exception (a der::Error, say) gives null
  // instead of throwing, and is then worded as DAMAGED.
  const auto* cms = dynamic_cast<const pdfsig::CmsFormatError*>(&error);
  // The debug record keeps the full path and the decoder's text, since the sentence returned below
  // carries neither: it has just the file name and a reason chosen by kind.
  qlog::debug("pdfsig", (file.empty() ? std::string("The envelope") : file.string()) + ", layer " +
                            std::to_string(layer) + ", does not decode: " + error.what());
  return unreadable_envelope(file, layer, reason_for(cms ? cms->fault : Fault::DAMAGED));
}

// Like the texts of reason_for, each result is the tail of a sentence, here with "its" standing
// for the signer. The name goes in as the refusal gives it, untranslated.
std::string refusal_reason(const pdfsig::SignerRefusal& refusal) {
  using Reason = pdfsig::SignerRefusal::Reason;
  const std::string& name = refusal.name;
  switch (refusal.reason) {
    case Reason::UNKNOWN_DIGEST: return _f("its digest algorithm {name} is not supported.", {{"name", name}});
    case Reason::UNLISTED_DIGEST:
      return _f("its digest algorithm {name} is not among those the envelope lists for its content.", {{"name", name}});
    case Reason::WEAK_DIGEST:
      return _f("its digest algorithm {name} is broken and no longer accepted for signatures.", {{"name", name}});
    case Reason::UNKNOWN_SIGNATURE: return _f("its signature algorithm {name} is not supported.", {{"name", name}});
    case Reason::WEAK_SIGNATURE:
      return _f("its signature algorithm {name} uses a broken digest and is no longer accepted for signatures.",
                {{"name", name}});
    case Reason::MISSING_ATTRIBUTE:
      return _f("its signed attributes lack the {name} attribute that every signer must have.", {{"name", name}});
    case Reason::MISPLACED_ATTRIBUTE:
      return _f("its {name} attribute is in the wrong set of attributes (signed or unsigned).", {{"name", name}});
    case Reason::ATTRIBUTE_COUNT:
      return _f("its {name} attribute is given more than once, or with the wrong number of values.", {{"name", name}});
  }
  // For a reason that no case names, the bare name is all that can be told.
  return name;
}

}  // namespace quervel::signer
