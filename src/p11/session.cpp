/*
 * Drives a token session through the module's C function list: open, log in, search, read
 * attributes, change PINs, sign, close. Token::open creates the Session, which holds the library
 * and so keeps the module loaded while handle_ is in use. The flags open_ and logged_in_ record
 * what close() still has to undo; the moves and the destructor depend on them. Counts and lengths
 * written by the module are compared with the room it was given before they size or index anything
 * here.
 */
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "p11/p11.h"

namespace p11 {
namespace {

constexpr std::string_view kLogger = "p11";

using text::N_;
using text::Sentence;

const char* user_name(ck_user_type_t user) {
  switch (user) {
    case CKU_USER: return "the user";
    case CKU_SO: return "the security officer";
    default: return "another user type";
  }
}

// The longest result for a 64-bit value is "0x", 16 digits and the terminating NUL, 19 characters,
// so the 24 suffice.
std::string hex_number(unsigned long v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%lX", v);
  return text;
}

// A string_view need not end in a NUL, so callers pass pin.size() next to this pointer.
unsigned char* pin_ptr(std::string_view pin) {
  // The modules take a non-const pointer but only read the PIN.
  return reinterpret_cast<unsigned char*>(const_cast<char*>(pin.data()));
}

// The marker is the largest unsigned long, so it also passes as a huge length: test for it before
// comparing a length with a limit.
bool absent(unsigned long len) { return len == CK_UNAVAILABLE_INFORMATION; }

}  // namespace

// The value is the number's own memory, in the machine's byte order and width (8 bytes where
// unsigned long has 64 bits), as modules expect a CK_ULONG. as_ulong is the inverse.
Attribute Attribute::ulong(ck_attribute_type_t type, unsigned long v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return {type, std::move(b)};
}

Attribute Attribute::boolean(ck_attribute_type_t type, bool v) {
  return {type, Bytes{static_cast<std::uint8_t>(v ? 1 : 0)}};
}

Attribute Attribute::bytes(ck_attribute_type_t type, View v) { return {type, Bytes(v.begin(), v.end())}; }

// The size test comes first because memcpy reads a full unsigned long: a 4-byte value on a machine
// with 8-byte longs gives none. Copying also avoids reading through a pointer that may be
// misaligned.
std::optional<unsigned long> as_ulong(const std::optional<Bytes>& value) {
  if (!value || value->size() != sizeof(unsigned long)) return std::nullopt;
  unsigned long v;
  std::memcpy(&v, value->data(), sizeof v);
  return v;
}

// Takes no lock itself; a caller that logs in must already hold the guard from Token::lock().
Session Token::open(bool read_write, std::optional<Login> login) const {
  // PKCS#11 requires CKF_SERIAL_SESSION in every C_OpenSession; a module refuses the call without
  // it.
  ck_flags_t flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
  ck_session_handle_t h = 0;
  ck_rv_t rv = lib_->functions()->C_OpenSession(slot_, flags, nullptr, nullptr, &h);
  if (rv != CKR_OK) {
    qlog::debug(kLogger, "Opening a session on slot " + std::to_string(slot_) + " failed: " + rv_name(rv));
    throw Error::failed(rv, lib_->path(), "C_OpenSession");
  }
  qlog::debug(kLogger, std::string("Opened a ") + (read_write ? "read-write" : "read-only") + " session on slot " +
                           std::to_string(slot_));
  Session s(lib_, h);
  if (login) s.login(login->user, login->pin);  // a failure closes `s` on the way out
  return s;
}

Session::Session(std::shared_ptr<const Library> library, ck_session_handle_t handle)
    : lib_(std::move(library)), handle_(handle), open_(true) {}

// The source is left with a null lib_, so its open_ must become false: close() and the destructor
// then return before fl() would dereference it.
Session::Session(Session&& other) noexcept
    : lib_(std::move(other.lib_)), handle_(other.handle_), open_(other.open_), logged_in_(other.logged_in_) {
  other.open_ = false;
  other.logged_in_ = false;
}

// The session held so far is closed first, and an Error from that is dropped because the operator
// is noexcept. Without the self-assignment test, an object assigned to itself would close its own
// session.
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (open_) {
      try {
        close();
      } catch (const Error&) {
      }
    }
    // Replaced only after close(), which still needs the old library to reach the old module.
    lib_ = std::move(other.lib_);
    handle_ = other.handle_;
    open_ = other.open_;
    logged_in_ = other.logged_in_;
    other.open_ = false;
    other.logged_in_ = false;
  }
  return *this;
}

Session::~Session() {
  if (!open_) return;
  try {
    close();
  } catch (const Error&) {
    // Nothing to report to: the session is gone either way.
  }
}

ck_function_list* Session::fl() const { return lib_->functions(); }

// logged_in_ is set only after CKR_OK, so close() logs out only a login made through this object.
// An answer such as CKR_USER_ALREADY_LOGGED_IN is thrown like other failures.
void Session::login(ck_user_type_t user, std::string_view pin) {
  ck_rv_t rv = fl()->C_Login(handle_, user, pin_ptr(pin), pin.size());
  if (rv != CKR_OK) {
    qlog::debug(kLogger, std::string("Login as ") + user_name(user) + " refused: " + rv_name(rv));
    throw Error::failed(rv, lib_->path(), "C_Login");
  }
  qlog::debug(kLogger, std::string("Logged in as ") + user_name(user));
  logged_in_ = true;
}

// Both flags are cleared before the module is called, so when C_CloseSession fails and this
// throws, the destructor does not try the same handle again. The logout comes first because it
// needs a handle that is still open. A second call does nothing.
void Session::close() {
  if (!open_) return;
  open_ = false;
  if (logged_in_) {
    logged_in_ = false;
    fl()->C_Logout(handle_);  // closing the last session logs out anyway
  }
  check(fl()->C_CloseSession(handle_), lib_->path(), "C_CloseSession");
  qlog::debug(kLogger, "Closed the session");
}

// Runs C_FindObjectsInit, then C_FindObjects in batches until one comes back empty, then
// C_FindObjectsFinal. An empty template matches every object the session can see.
std::vector<ck_object_handle_t> Session::find_objects(const std::vector<Attribute>& templ) {
  std::vector<ck_attribute> attrs;
  attrs.reserve(templ.size());
  for (const Attribute& a : templ) {
    ck_attribute c{};
    c.type = a.type;
    // Borrowed from `templ`, not copied; the search calls below end before the caller's template
    // can go.
    c.value = const_cast<std::uint8_t*>(a.value.data());
    c.value_len = a.value.size();
    attrs.push_back(c);
  }
  check(fl()->C_FindObjectsInit(handle_, attrs.data(), attrs.size()), lib_->path(), "C_FindObjectsInit");
  std::vector<ck_object_handle_t> out;
  ck_rv_t rv = CKR_OK;
  // Kept until after the loop instead of thrown inside it, so that C_FindObjectsFinal still runs.
  // A search left active would make the session's next C_FindObjectsInit fail with
  // CKR_OPERATION_ACTIVE.
  std::optional<Sentence> absurd;
  constexpr unsigned long kBatch = 64;
  while (true) {
    ck_object_handle_t batch[kBatch];
    unsigned long n = 0;
    rv = fl()->C_FindObjects(handle_, batch, kBatch, &n);
    if (rv != CKR_OK || n == 0) break;
    // Must precede the insert: with n = 65, batch + n would reach past the 64 handles of the
    // array.
    if (n > kBatch) {
      absurd =
          Sentence(N_("The PKCS#11 module {module} found {count} objects at once, where room was left for {room}."),
                   {{"module", lib_->path()}, {"count", std::to_string(n)}, {"room", std::to_string(kBatch)}});
      break;
    }
    // Exactly kMaxObjects is accepted: after 156 full batches (9984 handles) a batch of 16 still
    // fits, one of 17 does not.
    if (out.size() + n > kMaxObjects) {
      absurd = Sentence(N_("The PKCS#11 module {module} found more than {limit} objects in one search."),
                        {{"module", lib_->path()}, {"limit", std::to_string(kMaxObjects)}});
      break;
    }
    out.insert(out.end(), batch, batch + n);
  }
  ck_rv_t final_rv = fl()->C_FindObjectsFinal(handle_);
  if (absurd) {
    qlog::debug(kLogger,
                "The object search stopped after " + std::to_string(out.size()) + " objects: " + absurd->english());
    throw Error::binding(std::move(*absurd));
  }
  // The search's own failure is reported ahead of one from ending it.
  check(rv, lib_->path(), "C_FindObjects");
  check(final_rv, lib_->path(), "C_FindObjectsFinal");
  return out;
}

// Asks for the lengths first, then allocates and asks for the values. The result has one entry per
// requested type, in the same order.
std::vector<std::optional<Bytes>> Session::get_attributes(ck_object_handle_t object,
                                                           std::span<const ck_attribute_type_t> types) {
  auto acceptable = [](ck_rv_t rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE;
  };
  // A length is looked at before anything is allocated for it. With CKR_OK
  // every attribute has one; otherwise CK_UNAVAILABLE_INFORMATION marks the
  // attributes the object lacks or hides.
  auto checked = [this](const ck_attribute& a, ck_rv_t rv) {
    if (absent(a.value_len) && rv == CKR_OK) {
      qlog::debug(kLogger, "No length for attribute " + hex_number(a.type) + " although the module answered CKR_OK");
      throw Error::binding(
          Sentence(N_("The PKCS#11 module {module} gave no length for the attribute {attribute} of an object that "
                      "has it."),
                   {{"module", lib_->path()}, {"attribute", hex_number(a.type)}}));
    }
    if (!absent(a.value_len) && a.value_len > kMaxAttributeLength) {
      qlog::debug(kLogger,
                  "Attribute " + hex_number(a.type) + " announced with " + std::to_string(a.value_len) + " bytes");
      throw Error::binding(
          Sentence(N_("The PKCS#11 module {module} announced an attribute of {length} bytes, more than the {limit} "
                      "accepted."),
                   {{"module", lib_->path()},
                    {"length", std::to_string(a.value_len)},
                    {"limit", std::to_string(kMaxAttributeLength)}}));
    }
  };
  // Value-initialised, so each value pointer is null, which asks the module for the length alone.
  std::vector<ck_attribute> attrs(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) attrs[i].type = types[i];
  ck_rv_t rv = fl()->C_GetAttributeValue(handle_, object, attrs.data(), attrs.size());
  if (!acceptable(rv)) throw Error::failed(rv, lib_->path(), "C_GetAttributeValue");
  bool sizes_known = rv == CKR_OK;
  if (sizes_known) {
    for (const ck_attribute& a : attrs) checked(a, rv);
  } else {
    // Some modules stop at the first missing attribute: ask one by one.
    for (ck_attribute& a : attrs) {
      // The joint request may have written to these fields, so each single request starts from a
      // clean length query.
      a.value = nullptr;
      a.value_len = 0;
      ck_rv_t one = fl()->C_GetAttributeValue(handle_, object, &a, 1);
      if (!acceptable(one)) throw Error::failed(one, lib_->path(), "C_GetAttributeValue");
      // With a single attribute in the request, an acceptable answer other than CKR_OK can only
      // concern that attribute, so it is marked absent whatever length the module wrote.
      if (one != CKR_OK) a.value_len = CK_UNAVAILABLE_INFORMATION;
      checked(a, one);
    }
  }
  std::vector<std::optional<Bytes>> out(types.size());
  std::vector<ck_attribute> wanted;
  // Maps positions in `wanted` back to `out`. For three types of which the second is absent,
  // `wanted` has two entries, `index` is {0, 2} and out[1] stays none.
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (absent(attrs[i].value_len)) continue;
    // A length of 0 yields an empty value, which is distinct from none. `out` already has its
    // final size, so the pointers taken from it below stay valid.
    out[i].emplace(attrs[i].value_len);
    ck_attribute a{};
    a.type = attrs[i].type;
    a.value = out[i]->data();
    a.value_len = attrs[i].value_len;
    wanted.push_back(a);
    index.push_back(i);
  }
  if (!wanted.empty()) {
    rv = fl()->C_GetAttributeValue(handle_, object, wanted.data(), wanted.size());
    if (!acceptable(rv)) throw Error::failed(rv, lib_->path(), "C_GetAttributeValue");
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      std::optional<Bytes>& value = out[index[k]];
      // The module may withhold a value whose length it gave before; with a return value that says
      // so, the entry goes back to none.
      if (absent(wanted[k].value_len) && rv != CKR_OK) {
        value.reset();
      } else if (absent(wanted[k].value_len) || wanted[k].value_len > value->size()) {
        qlog::debug(kLogger, "Attribute " + hex_number(wanted[k].type) + " read with " +
                                 std::to_string(wanted[k].value_len) + " bytes where room was left for " +
                                 std::to_string(value->size()));
        throw Error::binding(
            Sentence(N_("The PKCS#11 module {module} gave the attribute {attribute} another length than it announced."),
                     {{"module", lib_->path()}, {"attribute", hex_number(wanted[k].type)}}));
      } else {
        // Fewer bytes than announced are accepted: 256 announced and 255 written leaves 255.
        value->resize(wanted[k].value_len);
      }
    }
  }
  return out;
}

// Logs before check() throws, so a failure is recorded too; the PINs stay out of the record.
// C_SetPIN needs a read-write session.
void Session::set_pin(std::string_view old_pin, std::string_view new_pin) {
  ck_rv_t rv = fl()->C_SetPIN(handle_, pin_ptr(old_pin), old_pin.size(), pin_ptr(new_pin), new_pin.size());
  qlog::debug(kLogger, rv == CKR_OK ? std::string("Changed the PIN") : "Changing the PIN failed: " + rv_name(rv));
  check(rv, lib_->path(), "C_SetPIN");
}

// C_InitPIN works only in a read-write session logged in as CKU_SO, so open the token with
// read_write true and that login.
void Session::init_pin(std::string_view new_pin) {
  ck_rv_t rv = fl()->C_InitPIN(handle_, pin_ptr(new_pin), new_pin.size());
  qlog::debug(kLogger,
              rv == CKR_OK ? std::string("Set a new user PIN") : "Setting a new user PIN failed: " + rv_name(rv));
  check(rv, lib_->path(), "C_InitPIN");
}

Bytes Session::sign(ck_mechanism_type_t mechanism, ck_object_handle_t key, View data, View parameter,
                    std::size_t max_length) {
  ck_mechanism m{};
  m.mechanism = mechanism;
  // Mechanisms without a parameter expect a null pointer with length 0, and data() of an empty
  // view need not be null.
  m.parameter = parameter.empty() ? nullptr : const_cast<std::uint8_t*>(parameter.data());
  m.parameter_len = parameter.size();
  qlog::debug(kLogger, "Signing " + std::to_string(data.size()) + " bytes with mechanism " + hex_number(mechanism));
  check(fl()->C_SignInit(handle_, &m, key), lib_->path(), "C_SignInit");
  auto* in = const_cast<std::uint8_t*>(data.data());
  // All the room the caller allows, at once: one call to the card.
  Bytes out(max_length);
  // Goes in as the room available and comes back as the signature's length.
  unsigned long len = out.size();
  ck_rv_t rv = fl()->C_Sign(handle_, in, data.size(), out.data(), &len);
  // CKR_OK with too large a length is refused as well: resize() below would otherwise grow the
  // buffer and return padding as signature bytes.
  if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && len > out.size())) {
    qlog::debug(kLogger, "The token wants room for a signature of " + std::to_string(len) + " bytes; " +
                             std::to_string(max_length) + " were given");
    throw Error::binding(
        Sentence(N_("The PKCS#11 module {module} announced a signature of {length} bytes, more than the {limit} "
                    "accepted."),
                 {{"module", lib_->path()}, {"length", std::to_string(len)}, {"limit", std::to_string(max_length)}}));
  }
  if (rv != CKR_OK) qlog::debug(kLogger, "C_Sign failed: " + rv_name(rv));
  check(rv, lib_->path(), "C_Sign");
  // Cuts the buffer to what was written: a 2048-bit RSA signature leaves 256 of the default 1024
  // bytes.
  out.resize(len);
  qlog::debug(kLogger, "The token returned a signature of " + std::to_string(len) + " bytes");
  return out;
}

}  // namespace p11
