// Our PKCS#11 client: loads a module by path (dlopen + C_GetFunctionList),
// lists its slots and tokens, opens RAII sessions, reads objects, changes
// PINs and signs. Every failure is a p11::Error.
//
// Ownership: a loaded module lives as long as anything holds it (a Library,
// a Token, a Session). Library::unload only makes the binding forget its own
// reference, so unloading never pulls a module from under a running
// operation; C_Finalize and dlclose run when the last holder lets go.
//
// Login state belongs to a token of a loaded module: everything that opens a
// session and logs in on one token takes Token::lock() first, so two
// operations cannot log each other in or out.
//
// The header uses p11-kit's pkcs11.h in its "GNU" form (ck_rv_t,
// CKR_PIN_INCORRECT, ...) because its compatibility form defines lower-case
// macros such as `value` and `count`.
#pragma once

#ifndef CRYPTOKI_GNU
#define CRYPTOKI_GNU 1
#endif
#include <p11-kit/pkcs11.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/bytes.h"
#include "text/sentence.h"

namespace p11 {

using text::Bytes;
using View = std::span<const std::uint8_t>;

// "CKR_PIN_INCORRECT" for a standard return value; "CKR_VENDOR_DEFINED+0x.."
// or "CKR_0x.." otherwise.
std::string rv_name(ck_rv_t rv);
// What a return value means, as the end of a sentence ("the device reported
// an error"; a catalogue text), or null where its name says as much.
const char* rv_words(ck_rv_t rv);
// The short kind name of a return value: "PinIncorrect", "TokenNotPresent",
// "FunctionNotSupported", ...; "PKCS11Error" for a value the standard lacks.
std::string kind_name(ck_rv_t rv);

// Every failure of the binding and of the modules it drives. Its text is an
// English sentence; the program shows it in its user's language through
// text::Worded.
class Error : public std::exception, public text::Worded {
 public:
  // A return value of the module, with an optional text of ours.
  explicit Error(ck_rv_t rv, std::string message = {});
  // The call `call` of the module at `module_path` returned `rv`: "The
  // card's module libfoo.so failed in C_Sign: the device reported an error
  // (CKR_DEVICE_ERROR)." (the return value in words where the standard's
  // meaning is plain).
  static Error failed(ck_rv_t rv, const std::string& module_path, const char* call);
  // A failure of the binding itself (module file missing, no such token,
  // ...): no return value, kind "PKCS11Error".
  static Error binding(std::string message);
  static Error binding(text::Sentence sentence);

  std::optional<ck_rv_t> rv() const { return rv_; }
  bool is(ck_rv_t rv) const { return rv_ && *rv_ == rv; }
  const std::string& kind() const { return kind_; }
  // The text of the error; empty for a bare return value.
  const std::string& message() const { return message_; }
  // The message, or the kind and the CKR name when there is none.
  const char* what() const noexcept override { return what_.c_str(); }
  // The message, its sentence said with `translate` where it has one.
  std::string words(text::Translate translate) const override;

 private:
  Error() = default;
  std::optional<ck_rv_t> rv_;
  std::string kind_;
  std::string message_;
  std::string what_;
  text::Sentence sentence_;
};

// Throws Error(rv) unless rv is CKR_OK.
void check(ck_rv_t rv);
// Throws Error::failed(rv, module_path, call) unless rv is CKR_OK.
void check(ck_rv_t rv, const std::string& module_path, const char* call);

// What the binding accepts of a module's answers before it allocates or
// loops: an answer beyond these is an Error naming the module, never an
// allocation of its size or a loop without end.
inline constexpr int kSlotListTries = 5;  // size query and fill, then again
inline constexpr unsigned long kMaxSlots = 4096;
inline constexpr std::size_t kMaxObjects = 10000;  // found by one search
inline constexpr unsigned long kMaxAttributeLength = 1UL << 20;
inline constexpr std::size_t kMaxSignatureLength = 1024;  // an 8192-bit RSA key's

struct Version {
  unsigned major = 0;
  unsigned minor = 0;
};

// Texts of the fixed-size fields with their blank padding removed.
struct LibraryInfo {
  Version cryptoki_version;
  std::string manufacturer_id;
  std::string description;
  Version library_version;
};

// Fixed-size fields as the module wrote them, padding included.
struct SlotInfo {
  ck_slot_id_t id = 0;
  Bytes description;
  Bytes manufacturer_id;
  ck_flags_t flags = 0;
};

struct TokenInfo {
  Bytes label;
  Bytes manufacturer_id;
  Bytes model;
  Bytes serial_number;
  ck_flags_t flags = 0;
};

namespace detail {
class Module;
}

class Slot;
class Token;
class Session;

// A held reference to a loaded module.
class Library : public std::enable_shared_from_this<Library> {
 public:
  // The binding's library object for the file at `path`: the one it already
  // holds for that file (whatever spelling of its path was used), or a new one.
  // The module is loaded and initialised (C_Initialize, OS locking) unless it
  // is loaded already; CKR_CRYPTOKI_ALREADY_INITIALIZED counts as success.
  // A path that names something other than a regular file (a named pipe, a
  // device, a folder) or a file of more than 256 MiB is refused before
  // dlopen, with an Error::binding that names it.
  static std::shared_ptr<Library> load(const std::string& path);
  // Forgets the binding's object for the file at `path` (nothing when it
  // holds none). The module itself goes when its last holder does.
  static void unload(const std::string& path);

  const std::string& path() const { return path_; }
  LibraryInfo info() const;
  // Every slot, or only those with a token present, in the module's order.
  // A list that does not fit the size the module announced is asked for
  // again, kSlotListTries times in all; then, or for more than kMaxSlots,
  // it is an Error.
  std::vector<Slot> slots(bool token_present = false) const;
  // The tokens present, each with its token information and (when the
  // module gives it) its slot information read now.
  std::vector<Token> tokens() const;
  // The module's function list, for what the binding does not wrap.
  ck_function_list* functions() const;

  // Public for make_shared; use load().
  Library(std::string path, std::shared_ptr<detail::Module> module);

 private:
  friend class Slot;
  friend class Token;
  friend class Session;
  std::string path_;
  std::shared_ptr<detail::Module> module_;
};

// A lock that any thread may release (a signing call may hand its work to
// another thread while it waits).
class TokenLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<TokenLock> lock);
    // Takes over a lock already marked as held.
    Guard(std::shared_ptr<TokenLock> lock, std::adopt_lock_t) : lock_(std::move(lock)) {}
    Guard(Guard&& other) noexcept : lock_(std::move(other.lock_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    void release();
    bool owns() const { return lock_ != nullptr; }

   private:
    std::shared_ptr<TokenLock> lock_;
  };

 private:
  friend class Guard;
  friend class Token;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool locked_ = false;
};

class Slot {
 public:
  Slot(std::shared_ptr<const Library> library, ck_slot_id_t id) : lib_(std::move(library)), id_(id) {}
  ck_slot_id_t id() const { return id_; }
  const std::shared_ptr<const Library>& library() const { return lib_; }
  SlotInfo info() const;
  // The token in the slot; CKR_TOKEN_NOT_PRESENT and the like when none.
  Token token() const;

 private:
  std::shared_ptr<const Library> lib_;
  ck_slot_id_t id_;
};

struct Login {
  ck_user_type_t user = CKU_USER;
  std::string_view pin;
};

// A token as listed: its information is a snapshot of the listing.
class Token {
 public:
  Token(std::shared_ptr<const Library> library, ck_slot_id_t slot, TokenInfo info,
        std::optional<SlotInfo> slot_info = std::nullopt);

  const std::shared_ptr<const Library>& library() const { return lib_; }
  ck_slot_id_t slot_id() const { return slot_; }
  Slot slot() const { return Slot(lib_, slot_); }
  const TokenInfo& info() const { return info_; }
  // The slot's information read with the listing, when the module gave it.
  const std::optional<SlotInfo>& slot_info() const { return slot_info_; }
  // The label without its padding.
  std::string label() const;

  // Waits for, then holds, the login lock of this token of this module.
  TokenLock::Guard lock() const;
  // The login lock when it is free now, else none.
  std::optional<TokenLock::Guard> try_lock() const;
  // A session (read-only unless `read_write`), logged in when `login` is
  // given; a failed login closes the session again and throws.
  Session open(bool read_write = false, std::optional<Login> login = std::nullopt) const;

 private:
  std::shared_ptr<const Library> lib_;
  ck_slot_id_t slot_;
  TokenInfo info_;
  std::optional<SlotInfo> slot_info_;
};

// One attribute of a search template.
struct Attribute {
  ck_attribute_type_t type;
  Bytes value;
  static Attribute ulong(ck_attribute_type_t type, unsigned long v);
  static Attribute boolean(ck_attribute_type_t type, bool v);
  static Attribute bytes(ck_attribute_type_t type, View v);
};

// An open session; closed (after a logout when it logged in) when it goes.
class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  ck_session_handle_t handle() const { return handle_; }
  bool is_open() const { return open_; }
  const std::shared_ptr<const Library>& library() const { return lib_; }

  void login(ck_user_type_t user, std::string_view pin);
  // Logs out (when logged in) and closes; the close's failure is thrown.
  void close();

  // Every object matching the template, collected before returning; more
  // than kMaxObjects is an Error.
  std::vector<ck_object_handle_t> find_objects(const std::vector<Attribute>& templ);
  // The attributes of one object in one request; an attribute the object
  // lacks (or hides) is none and does not lose the others. A length above
  // kMaxAttributeLength, or none given for an attribute the module says it
  // has (CK_UNAVAILABLE_INFORMATION with CKR_OK), is an Error.
  std::vector<std::optional<Bytes>> get_attributes(ck_object_handle_t object,
                                                    std::span<const ck_attribute_type_t> types);
  void set_pin(std::string_view old_pin, std::string_view new_pin);
  void init_pin(std::string_view new_pin);
  // One signing operation (C_SignInit + C_Sign) of `key` over `data`, with
  // room for `max_length` bytes: a module that wants more is an Error.
  Bytes sign(ck_mechanism_type_t mechanism, ck_object_handle_t key, View data, View parameter = {},
             std::size_t max_length = kMaxSignatureLength);

 private:
  friend class Token;
  Session(std::shared_ptr<const Library> library, ck_session_handle_t handle);
  ck_function_list* fl() const;
  std::shared_ptr<const Library> lib_;
  ck_session_handle_t handle_ = 0;
  bool open_ = false;
  bool logged_in_ = false;
};

// The unsigned long held by an attribute value, when it has that size.
std::optional<unsigned long> as_ulong(const std::optional<Bytes>& value);

// ---------------------------------------------------------------------------
// Calls that may never return
//
// A module can block in any call (a card that never answers, a module that
// hangs) and nothing can interrupt it. Work that must not hold up its
// caller runs through run_detached, on a thread of its own that nobody
// joins; the caller waits for the work's own signal (a flag it sets, a
// post to another thread) only as long as it chooses. What is guaranteed:
// - the caller is free by its deadline, whatever the module does;
// - a thread left inside a module keeps what its work holds: a Library,
//   Slot, Token or Session keeps the module loaded and initialised (the
//   binding finalizes and unloads a module only when its last holder
//   goes), so should the call return at last, the work goes on and ends
//   normally with everything it uses still there;
// - a token whose login lock such a thread holds stays locked until it
//   ends;
// - nothing waits for it at exit: the process may end while it is still
//   inside the module.
// An exception that escapes `work` is written to the debug records.
void run_detached(std::function<void()> work);
// How many threads of run_detached have not ended yet (tests wait for none).
std::size_t detached_running();

}  // namespace p11
