/*
 * Turns the return values of PKCS#11 calls into exceptions with a stable kind, a code name and
 * readable text. Callers pass a value through check(), which returns on CKR_OK and otherwise
 * throws an Error. Two constant tables feed the text, one with the standard identifiers and one
 * with plain words, and each lookup gives null for a value it does not list, so the callers here
 * supply a fallback. An Error can carry both an English message, fixed when it is made, and a
 * sentence that words() renders through a translator later.
 */
#include <cstdio>
#include <filesystem>
#include <vector>

#include "p11/p11.h"

namespace p11 {
namespace {

// Row type of both tables: `name` is an identifier in kNames but a piece of a sentence in kWords.
// It points at a string literal, so the lookups can hand the pointer out without a copy.
struct Named {
  ck_rv_t rv;
  const char* name;
};

// The # operator takes the argument before macro expansion, so RV(CKR_OK) gives the value beside
// the text "CKR_OK" even where CKR_OK is itself a macro.
#define RV(name) {name, #name}
// PKCS#11 3.0 values that pkcs11.h (2.40) lacks.
constexpr ck_rv_t CKR_TOKEN_RESOURCE_EXCEEDED = 0x201UL;
constexpr ck_rv_t CKR_OPERATION_CANCEL_FAILED = 0x202UL;

// Each name must begin with "CKR_", because kind_name() skips four characters without looking at
// them. A value missing here still gets a text from rv_name(), but its kind becomes the general
// "PKCS11Error".
constexpr Named kNames[] = {
    RV(CKR_OK),
    RV(CKR_CANCEL),
    RV(CKR_HOST_MEMORY),
    RV(CKR_SLOT_ID_INVALID),
    RV(CKR_GENERAL_ERROR),
    RV(CKR_FUNCTION_FAILED),
    RV(CKR_ARGUMENTS_BAD),
    RV(CKR_NO_EVENT),
    RV(CKR_NEED_TO_CREATE_THREADS),
    RV(CKR_CANT_LOCK),
    RV(CKR_ATTRIBUTE_READ_ONLY),
    RV(CKR_ATTRIBUTE_SENSITIVE),
    RV(CKR_ATTRIBUTE_TYPE_INVALID),
    RV(CKR_ATTRIBUTE_VALUE_INVALID),
    RV(CKR_ACTION_PROHIBITED),
    RV(CKR_DATA_INVALID),
    RV(CKR_DATA_LEN_RANGE),
    RV(CKR_DEVICE_ERROR),
    RV(CKR_DEVICE_MEMORY),
    RV(CKR_DEVICE_REMOVED),
    RV(CKR_ENCRYPTED_DATA_INVALID),
    RV(CKR_ENCRYPTED_DATA_LEN_RANGE),
    RV(CKR_FUNCTION_CANCELED),
    RV(CKR_FUNCTION_NOT_PARALLEL),
    RV(CKR_FUNCTION_NOT_SUPPORTED),
    RV(CKR_KEY_HANDLE_INVALID),
    RV(CKR_KEY_SIZE_RANGE),
    RV(CKR_KEY_TYPE_INCONSISTENT),
    RV(CKR_KEY_NOT_NEEDED),
    RV(CKR_KEY_CHANGED),
    RV(CKR_KEY_NEEDED),
    RV(CKR_KEY_INDIGESTIBLE),
    RV(CKR_KEY_FUNCTION_NOT_PERMITTED),
    RV(CKR_KEY_NOT_WRAPPABLE),
    RV(CKR_KEY_UNEXTRACTABLE),
    RV(CKR_MECHANISM_INVALID),
    RV(CKR_MECHANISM_PARAM_INVALID),
    RV(CKR_OBJECT_HANDLE_INVALID),
    RV(CKR_OPERATION_ACTIVE),
    RV(CKR_OPERATION_NOT_INITIALIZED),
    RV(CKR_PIN_INCORRECT),
    RV(CKR_PIN_INVALID),
    RV(CKR_PIN_LEN_RANGE),
    RV(CKR_PIN_EXPIRED),
    RV(CKR_PIN_LOCKED),
    RV(CKR_SESSION_CLOSED),
    RV(CKR_SESSION_COUNT),
    RV(CKR_SESSION_HANDLE_INVALID),
    RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    RV(CKR_SESSION_READ_ONLY),
    RV(CKR_SESSION_EXISTS),
    RV(CKR_SESSION_READ_ONLY_EXISTS),
    RV(CKR_SESSION_READ_WRITE_SO_EXISTS),
    RV(CKR_SIGNATURE_INVALID),
    RV(CKR_SIGNATURE_LEN_RANGE),
    RV(CKR_TEMPLATE_INCOMPLETE),
    RV(CKR_TEMPLATE_INCONSISTENT),
    RV(CKR_TOKEN_NOT_PRESENT),
    RV(CKR_TOKEN_NOT_RECOGNIZED),
    RV(CKR_TOKEN_WRITE_PROTECTED),
    RV(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    RV(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    RV(CKR_USER_ALREADY_LOGGED_IN),
    RV(CKR_USER_NOT_LOGGED_IN),
    RV(CKR_USER_PIN_NOT_INITIALIZED),
    RV(CKR_USER_TYPE_INVALID),
    RV(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    RV(CKR_USER_TOO_MANY_TYPES),
    RV(CKR_WRAPPED_KEY_INVALID),
    RV(CKR_WRAPPED_KEY_LEN_RANGE),
    RV(CKR_WRAPPING_KEY_HANDLE_INVALID),
    RV(CKR_WRAPPING_KEY_SIZE_RANGE),
    RV(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    RV(CKR_RANDOM_SEED_NOT_SUPPORTED),
    RV(CKR_RANDOM_NO_RNG),
    RV(CKR_DOMAIN_PARAMS_INVALID),
    RV(CKR_CURVE_NOT_SUPPORTED),
    RV(CKR_BUFFER_TOO_SMALL),
    RV(CKR_SAVED_STATE_INVALID),
    RV(CKR_INFORMATION_SENSITIVE),
    RV(CKR_STATE_UNSAVEABLE),
    RV(CKR_CRYPTOKI_NOT_INITIALIZED),
    RV(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    RV(CKR_MUTEX_BAD),
    RV(CKR_MUTEX_NOT_LOCKED),
    RV(CKR_NEW_PIN_MODE),
    RV(CKR_NEXT_OTP),
    RV(CKR_EXCEEDED_MAX_ITERATIONS),
    RV(CKR_FIPS_SELF_TEST_FAILED),
    RV(CKR_LIBRARY_LOAD_FAILED),
    RV(CKR_PIN_TOO_WEAK),
    RV(CKR_PUBLIC_KEY_INVALID),
    RV(CKR_FUNCTION_REJECTED),
    RV(CKR_TOKEN_RESOURCE_EXCEEDED),
    RV(CKR_OPERATION_CANCEL_FAILED),
};
#undef RV

using text::N_;

// The return values a module gives for a failure a person can picture, in
// words that finish "failed in C_Sign: ...".
constexpr Named kWords[] = {
    {CKR_CANCEL, N_("the operation was cancelled")},
    {CKR_HOST_MEMORY, N_("the computer ran out of memory")},
    {CKR_SLOT_ID_INVALID, N_("the reader it was asked about is not there")},
    {CKR_GENERAL_ERROR, N_("it met an error it cannot recover from")},
    {CKR_FUNCTION_FAILED, N_("the card could not carry out the request")},
    {CKR_ARGUMENTS_BAD, N_("it refused the request as malformed")},
    {CKR_CANT_LOCK, N_("it cannot work with several threads as asked")},
    {CKR_ATTRIBUTE_SENSITIVE, N_("the value asked for is secret")},
    {CKR_ATTRIBUTE_TYPE_INVALID, N_("the object has no such attribute")},
    {CKR_DATA_INVALID, N_("the data to sign is not valid for the key")},
    {CKR_DATA_LEN_RANGE, N_("the data to sign has a length the key does not take")},
    {CKR_DEVICE_ERROR, N_("the device reported an error")},
    {CKR_DEVICE_MEMORY, N_("the card ran out of memory")},
    {CKR_DEVICE_REMOVED, N_("the card was taken out")},
    {CKR_FUNCTION_CANCELED, N_("the operation was cancelled")},
    {CKR_FUNCTION_NOT_SUPPORTED, N_("it does not offer this function")},
    {CKR_KEY_HANDLE_INVALID, N_("the key is not known to it")},
    {CKR_KEY_TYPE_INCONSISTENT, N_("the key does not suit the signing method")},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, N_("the key may not be used for this")},
    {CKR_MECHANISM_INVALID, N_("the card does not offer the signing method asked for")},
    {CKR_MECHANISM_PARAM_INVALID, N_("the card refused the settings of the signing method")},
    {CKR_OBJECT_HANDLE_INVALID, N_("the object is not known to it")},
    {CKR_OPERATION_ACTIVE, N_("another operation is still running on the card")},
    {CKR_OPERATION_NOT_INITIALIZED, N_("the operation was not started")},
    {CKR_PIN_INCORRECT, N_("the PIN is incorrect")},
    {CKR_PIN_INVALID, N_("the PIN has characters the card does not accept")},
    {CKR_PIN_LEN_RANGE, N_("the PIN is too long or too short")},
    {CKR_PIN_EXPIRED, N_("the PIN has expired")},
    {CKR_PIN_LOCKED, N_("the PIN is blocked")},
    {CKR_SESSION_CLOSED, N_("the session was closed meanwhile")},
    {CKR_SESSION_COUNT, N_("too many sessions are open")},
    {CKR_SESSION_HANDLE_INVALID, N_("the session is no longer valid")},
    {CKR_SESSION_READ_ONLY, N_("the session is read-only")},
    {CKR_TOKEN_NOT_PRESENT, N_("the card is not in the reader")},
    {CKR_TOKEN_NOT_RECOGNIZED, N_("it does not recognise the card")},
    {CKR_TOKEN_WRITE_PROTECTED, N_("the card is write-protected")},
    {CKR_USER_ALREADY_LOGGED_IN, N_("the user is already logged in")},
    {CKR_USER_NOT_LOGGED_IN, N_("no one is logged in")},
    {CKR_USER_PIN_NOT_INITIALIZED, N_("the card's PIN has not been set")},
    {CKR_USER_TYPE_INVALID, N_("it does not know that kind of user")},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, N_("another user is already logged in")},
    {CKR_BUFFER_TOO_SMALL, N_("the answer did not fit the room given")},
    {CKR_CRYPTOKI_NOT_INITIALIZED, N_("it was not initialised")},
    {CKR_LIBRARY_LOAD_FAILED, N_("it could not load a library it needs")},
    {CKR_PIN_TOO_WEAK, N_("the new PIN is too weak")},
    {CKR_FUNCTION_REJECTED, N_("the request was rejected")},
    {CKR_TOKEN_RESOURCE_EXCEEDED, N_("the card ran out of resources")},
    {CKR_CURVE_NOT_SUPPORTED, N_("the card does not support the key's curve")},
    {CKR_ACTION_PROHIBITED, N_("the action is not allowed")},
};

const char* standard_name(ck_rv_t rv) {
  for (const Named& n : kNames) {
    if (n.rv == rv) return n.name;
  }
  return nullptr;
}

// The longest result for a 64-bit value is "0x", 16 digits and the final NUL, 19 bytes, so the
// buffer has room to spare.
std::string hex(ck_rv_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lX", static_cast<unsigned long>(v));
  return buf;
}

}  // namespace

std::string rv_name(ck_rv_t rv) {
  if (const char* n = standard_name(rv)) return n;
  // Values from CKR_VENDOR_DEFINED (0x80000000) up are shown as an offset: 0x80000005 gives
  // "CKR_VENDOR_DEFINED+0x5". Testing first keeps the unsigned subtraction from wrapping around.
  if (rv >= CKR_VENDOR_DEFINED) return "CKR_VENDOR_DEFINED+" + hex(rv - CKR_VENDOR_DEFINED);
  // An unlisted value below the vendor range keeps its full number, so 0x999 gives "CKR_0x999".
  return "CKR_" + hex(rv);
}

std::string kind_name(ck_rv_t rv) {
  const char* n = standard_name(rv);
  if (!n) return "PKCS11Error";
  // CKR_PIN_INCORRECT -> PinIncorrect
  std::string out;
  bool upper = true;
  // Starts past "CKR_". An underscore is dropped and makes the next letter keep its capital, so
  // PIN_INCORRECT gives "Pin", then "Incorrect", and CKR_OK gives "Ok".
  for (const char* p = n + 4; *p; ++p) {
    if (*p == '_') {
      upper = true;
    } else if (upper) {
      out += *p;
      upper = false;
    } else {
      // Lowered by arithmetic on A to Z alone, so the process locale has no influence on the kind;
      // other characters pass unchanged.
      out += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    }
  }
  return out;
}

// Null means that the table has no words for the value; Error::failed() then uses the sentence
// without a reason.
const char* rv_words(ck_rv_t rv) {
  for (const Named& w : kWords) {
    if (w.rv == rv) return w.name;
  }
  return nullptr;
}

Error::Error(ck_rv_t rv, std::string message) : rv_(rv), kind_(kind_name(rv)), message_(std::move(message)) {
  // Reads the member, since the parameter has been moved from by now. With an empty message,
  // CKR_PIN_INCORRECT gives "PinIncorrect (CKR_PIN_INCORRECT)", while message_ itself stays empty.
  what_ = message_.empty() ? kind_ + " (" + rv_name(rv) + ")" : message_;
}

// Names the module by its file name alone: CKR_TOKEN_NOT_PRESENT from C_GetTokenInfo of
// /usr/lib/x.so reads "The card's module x.so failed in C_GetTokenInfo: the card is not in the
// reader (CKR_TOKEN_NOT_PRESENT)."
Error Error::failed(ck_rv_t rv, const std::string& module_path, const char* call) {
  std::string module = std::filesystem::path(module_path).filename().string();
  // A path that ends in a slash has an empty file name; the whole path then stands in, so the
  // sentence still names something.
  std::vector<text::Sentence::Value> values{
      {"module", module.empty() ? module_path : module}, {"call", call}, {"code", rv_name(rv)}};
  text::Sentence sentence;
  if (const char* words = rv_words(rv)) {
    // Has to be added before `values` is moved into the sentence, whose {reason} place it fills.
    values.push_back({"reason", words, true});
    sentence = text::Sentence(N_("The card's module {module} failed in {call}: {reason} ({code})."), std::move(values));
  } else {
    sentence = text::Sentence(N_("The card's module {module} failed in {call} ({code})."), std::move(values));
  }
  // The English text is taken while `sentence` is still whole; the next line moves it into the
  // error for words() to use.
  Error e(rv, sentence.english());
  e.sentence_ = std::move(sentence);
  return e;
}

// For failures found on this side, with no return value from a module. The kind is the same
// "PKCS11Error" that kind_name() gives an unlisted value, so the kind alone does not tell the two
// apart.
Error Error::binding(std::string message) {
  Error e;
  e.kind_ = "PKCS11Error";
  e.message_ = std::move(message);
  // Falls back to the kind, so what_ is not left empty when the message is.
  e.what_ = e.message_.empty() ? e.kind_ : e.message_;
  return e;
}

// Lets the overload for plain text set kind, message and what_ from the English wording, then adds
// the sentence so that words() can translate it.
Error Error::binding(text::Sentence sentence) {
  Error e = binding(sentence.english());
  e.sentence_ = std::move(sentence);
  return e;
}

std::string Error::words(text::Translate translate) const {
  // An error made from plain text has no sentence, so its message comes back as it is,
  // untranslated and possibly empty.
  return sentence_.empty() ? message_ : sentence_.say(translate);
}

// Carries neither module nor call, so what_ is built from the kind and the code name alone.
void check(ck_rv_t rv) {
  if (rv != CKR_OK) throw Error(rv);
}

// Throws on everything but CKR_OK. A caller that can go on after another value must test for it
// first, as Library::slots() does with CKR_BUFFER_TOO_SMALL before it asks again.
void check(ck_rv_t rv, const std::string& module_path, const char* call) {
  if (rv != CKR_OK) throw Error::failed(rv, module_path, call);
}

}  // namespace p11
