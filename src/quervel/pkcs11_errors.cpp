/*
 * Turns errors into texts for the user. The overloads for exception_ptr and optional unwrap what
 * they hold and pass it to the pointer version, which words the known PIN codes itself and
 * otherwise uses the error's own message. The detail text matters only for an incorrect PIN, where
 * it can carry the tries left. user_pin_error_text() builds on that result and adds advice when
 * the PIN is blocked.
 */
#include <typeinfo>

#include "quervel/i18n.h"
#include "quervel/token.h"
#include "quervel/utf8.h"
#include "text/ascii.h"
#include "text/sentence.h"
#include "text/type_name.h"

namespace quervel {
namespace {

// The digits of "Incorrect PIN. <digits> tries left." (one final line feed
// allowed), or none.
std::optional<std::string_view> tries_left(std::string_view detail) {
  constexpr std::string_view kHead = "Incorrect PIN. ";
  constexpr std::string_view kTail = " tries left.";
  if (!detail.empty() && detail.back() == '\n') detail.remove_suffix(1);
  // Head and tail take 15 and 12 characters, so at least 28 are needed for one digit. "Incorrect
  // PIN. 2 tries left." has exactly 28 and yields "2".
  if (detail.size() <= kHead.size() + kTail.size()) return std::nullopt;
  if (!detail.starts_with(kHead) || !detail.ends_with(kTail)) return std::nullopt;
  std::string_view digits = detail.substr(kHead.size(), detail.size() - kHead.size() - kTail.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // A view into the caller's detail, valid only as long as that text.
  return digits;
}

}  // namespace

std::string error_kind_name(const std::exception& err) {
  if (auto* p = dynamic_cast<const p11::Error*>(&err)) return p->kind();
  // typeid on the reference gives the thrown object's dynamic type, not std::exception.
  return text::type_name(typeid(err));
}

std::string error_message(const std::exception& err) {
  // The translator is passed in here, so the wording follows the catalogue installed when the text
  // is made, not when the error was thrown.
  if (auto* w = dynamic_cast<const text::Worded*>(&err)) return w->words(&_);
  return err.what();
}

std::string format_pkcs11_error(const std::exception* err, std::string_view detail) {
  if (!err) return {};
  if (auto* p = dynamic_cast<const p11::Error*>(err)) {
    if (p->is(CKR_PIN_LOCKED)) return _("PIN blocked.");
    if (p->is(CKR_PIN_INCORRECT)) {
      if (detail.empty()) return _("Incorrect PIN.");
      // The singular has its own catalogue text and does not fit the ending tries_left() looks
      // for.
      if (detail == "Incorrect PIN. 1 try left.") return _("Incorrect PIN. 1 try left.");
      // The count is filled in after translation, so one catalogue entry serves every number.
      if (auto tries = tries_left(detail)) return _f("Incorrect PIN. {tries} tries left.", {{"tries", *tries}});
      if (detail == "PIN blocked.") return _("PIN blocked.");
      return std::string(detail);
    }
    if (p->is(CKR_PIN_INVALID)) return _("Invalid PIN.");
    if (p->is(CKR_PIN_LEN_RANGE)) return _("PIN length out of range.");
    if (p->is(CKR_USER_NOT_LOGGED_IN)) return _("User not logged in.");
  }
  std::string text = std::string(text::trim(error_message(*err)));
  // A blank message would show the user nothing, so the kind of error stands in.
  return text.empty() ? error_kind_name(*err) : text;
}

std::string user_pin_error_text(const std::exception* err, std::string_view detail) {
  std::string text = format_pkcs11_error(err, detail);
  auto* p = dynamic_cast<const p11::Error*>(err);
  // The cast gives null for a null err as well as for other errors, so neither gets the advice. A
  // blocked PIN can arrive as its own code or as an incorrect PIN whose detail says so.
  if (p && (p->is(CKR_PIN_LOCKED) || (p->is(CKR_PIN_INCORRECT) && detail == "PIN blocked."))) {
    text += " " + _("Unlock it from the Tokens tab where the card supports it, or with the card's own tool.");
  }
  return text;
}

std::string user_pin_error_text(const std::exception_ptr& err, std::string_view detail) {
  if (!err) return {};
  try {
    // Rethrowing is the way to reach the object inside an exception_ptr. The pointer to it is used
    // only within the handler, and the result is a string of its own.
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return user_pin_error_text(&e, detail);
  } catch (...) {
    // Not a std::exception: the other overload rethrows it once more and supplies the generic
    // text, which is thus kept in one place.
    return format_pkcs11_error(err, detail);
  }
}

std::string format_pkcs11_error(const std::exception_ptr& err, std::string_view detail) {
  if (!err) return {};
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return format_pkcs11_error(&e, detail);
  } catch (...) {
    return "unknown error";
  }
}

std::string format_pkcs11_error(const std::optional<p11::Error>& err, std::string_view detail) {
  return err ? format_pkcs11_error(&*err, detail) : std::string();
}

}  // namespace quervel
