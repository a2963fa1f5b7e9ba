// Tesvane: a forwarding PKCS#11 test module over a real module (SoftHSM2 by
// default). It presents SoftHSM tokens as the cards of a reader, reports
// progress phases through the middleware's two exports, and simulates what
// SoftHSM never does: a PIN that locks after N wrong tries (until C_InitPIN),
// a token that went away, a failing attribute read, a refused registration.
//
// Configuration: the file named by TESVANE_CONFIG, read again at every call
// that needs it, so a test can change it between calls. Lines "key = value";
// a value in double quotes keeps its blanks; '#' starts a comment.
//
//   module = /usr/lib/softhsm/libsofthsm2.so   the real module
//   description = ...                          library description
//   version = 2.5                              library version
//   register_returns_zero = true               progress registrations give 0
//   progress_thread = true                     report progress from another thread
//   extra_progress = 42 C328                   one more report (phase, message
//                                              bytes in hex, or "null") at the
//                                              start of each login
//
// Misbehaving on purpose (global settings, for every token):
//   signature = zeros | short | long           C_Sign returns the signature all
//                                              zeros, one byte short or one
//                                              byte long
//   signature_length = 4294967296              C_Sign claims a signature of
//                                              that many bytes
//   value_length = 1099511627776               C_GetAttributeValue gives CKA_VALUE
//                                              that length when asked for it
//   slot_list = too_small | growing            C_GetSlotList never fits the size
//                                              it announced (the same, or one
//                                              more at every call)
//   find_objects = endless                     C_FindObjects never runs out
//   hang = initialize slot_list token_info sign
//                                              C_Initialize, C_GetSlotList,
//                                              C_GetTokenInfo or C_Sign (after
//                                              its progress phases 7 and 8)
//                                              wait until the setting goes (or
//                                              the configuration file does)
//   fail = sign:0x30 initialize:0x6            the named calls (initialize,
//                                              slot_list, sign) return that
//                                              value, doing nothing
//   certificate = truncated                    certificate objects' CKA_VALUE
//                                              served without its last byte
//
//   [token REAL-LABEL]                         a SoftHSM token, by its label
//   reader = Quervel Test Reader 00 00         slot description (cut to 64 bytes)
//   label / model / manufacturer / serial      token information shown
//   lock_after = 3                             wrong user PINs before the lock
//                                              (default 3; 0 never locks)
//   pin_length = 8                             a user PIN of another length is
//                                              refused with CKR_PIN_LEN_RANGE
//   open_session_error = 0xE0                  C_OpenSession fails with this
//   attribute_error = 2 0x30                   reading the 2nd object of a
//                                              session fails with 0x30
//
// Counters of calls, for tests: tesvane_test_counter("initialize" |
// "finalize" | "register" | "unregister" | "login" | "login_failed", the
// user logins refused, a locked PIN's included; "hanging", the calls waiting
// in a hang now).
#define CRYPTOKI_GNU 1
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define TESVANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---------------------------------------------------------------- config

struct TokenConfig {
  std::string reader;
  std::string label, model, manufacturer, serial;
  bool has_reader = false, has_label = false, has_model = false, has_manufacturer = false, has_serial = false;
  int lock_after = 3;
  unsigned long pin_length = 0;
  ck_rv_t open_session_error = CKR_OK;
  unsigned long attribute_error_index = 0;
  ck_rv_t attribute_error = CKR_OK;
};

struct Config {
  std::string module = "/usr/lib/softhsm/libsofthsm2.so";
  std::string description = "Tesvane PKCS#11 test module";
  bool has_version = false;
  ck_version version{};
  bool register_returns_zero = false;
  bool progress_thread = false;
  bool has_extra_progress = false;
  std::uint32_t extra_phase = 0;
  bool extra_message_null = false;
  std::string extra_message;
  std::string signature;
  bool has_signature_length = false, has_value_length = false;
  unsigned long signature_length = 0, value_length = 0;
  std::string slot_list, find_objects, certificate;
  std::set<std::string> hang;
  std::map<std::string, ck_rv_t> fail;
  std::map<std::string, TokenConfig> tokens;

  const TokenConfig* token(const std::string& label) const {
    auto it = tokens.find(label);
    return it == tokens.end() ? nullptr : &it->second;
  }
};

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string unquote(const std::string& v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

std::string from_hex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoul(h.substr(i, 2), nullptr, 16));
  }
  return out;
}

Config parse_config(const std::string& path);

std::string config_path() {
  const char* path = std::getenv("TESVANE_CONFIG");
  return path ? path : "";
}

// A damaged configuration is a test's mistake; it reads as the defaults.
Config read_config(const std::string& path = config_path()) {
  try {
    return parse_config(path);
  } catch (...) {
    return Config{};
  }
}

Config parse_config(const std::string& path) {
  Config c;
  if (path.empty()) return c;
  std::ifstream in(path);
  std::string line;
  TokenConfig* section = nullptr;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      std::string inner = t.substr(1, t.size() - 2);
      if (inner.rfind("token ", 0) == 0) section = &c.tokens[trim(inner.substr(6))];
      continue;
    }
    std::size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(t.substr(0, eq));
    std::string value = unquote(trim(t.substr(eq + 1)));
    if (section) {
      TokenConfig& s = *section;
      if (key == "reader") s.reader = value, s.has_reader = true;
      else if (key == "label") s.label = value, s.has_label = true;
      else if (key == "model") s.model = value, s.has_model = true;
      else if (key == "manufacturer") s.manufacturer = value, s.has_manufacturer = true;
      else if (key == "serial") s.serial = value, s.has_serial = true;
      else if (key == "lock_after") s.lock_after = std::stoi(value);
      else if (key == "pin_length") s.pin_length = std::stoul(value);
      else if (key == "open_session_error") s.open_session_error = std::stoul(value, nullptr, 0);
      else if (key == "attribute_error") {
        std::istringstream is(value);
        std::string n, rv;
        is >> n >> rv;
        s.attribute_error_index = std::stoul(n);
        s.attribute_error = std::stoul(rv, nullptr, 0);
      }
    } else {
      if (key == "module") c.module = value;
      else if (key == "description") c.description = value;
      else if (key == "version") {
        std::size_t dot = value.find('.');
        c.version.major = static_cast<unsigned char>(std::stoi(value.substr(0, dot)));
        c.version.minor = static_cast<unsigned char>(std::stoi(value.substr(dot + 1)));
        c.has_version = true;
      } else if (key == "signature") c.signature = value;
      else if (key == "signature_length") c.signature_length = std::stoul(value), c.has_signature_length = true;
      else if (key == "value_length") c.value_length = std::stoul(value), c.has_value_length = true;
      else if (key == "slot_list") c.slot_list = value;
      else if (key == "find_objects") c.find_objects = value;
      else if (key == "hang") {
        std::istringstream is(value);
        std::string call;
        while (is >> call) c.hang.insert(call);
      } else if (key == "fail") {
        std::istringstream is(value);
        std::string item;
        while (is >> item) {
          std::size_t colon = item.find(':');
          c.fail[item.substr(0, colon)] = std::stoul(item.substr(colon + 1), nullptr, 0);
        }
      } else if (key == "certificate") c.certificate = value;
      else if (key == "register_returns_zero") c.register_returns_zero = value == "true";
      else if (key == "progress_thread") c.progress_thread = value == "true";
      else if (key == "extra_progress") {
        std::istringstream is(value);
        std::string phase, msg;
        is >> phase >> msg;
        c.has_extra_progress = true;
        c.extra_phase = static_cast<std::uint32_t>(std::stoul(phase));
        c.extra_message_null = msg == "null";
        if (!c.extra_message_null) c.extra_message = from_hex(msg);
      }
    }
  }
  return c;
}

void put_field(unsigned char* field, std::size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a blank-padded field has no terminator
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

std::string field_text(const unsigned char* field, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(field), size);
  std::size_t e = s.find_last_not_of(' ');
  return e == std::string::npos ? "" : s.substr(0, e + 1);
}

// ---------------------------------------------------------------- state

std::mutex g_mutex;  // guards everything below except the counters
void* g_real_handle = nullptr;
ck_function_list* g_real = nullptr;
ck_function_list g_ours;
bool g_ours_ready = false;
bool g_finalize_real = true;

struct SessionState {
  std::string label;    // the real token label
  std::string pin_key;  // the real label and serial: one token of one initialisation
  std::vector<ck_object_handle_t> objects_read;
};
std::map<ck_session_handle_t, SessionState> g_sessions;

struct PinState {
  int wrong = 0;
  bool locked = false;
};
std::map<std::string, PinState> g_pins;

std::atomic<unsigned long> g_initialize{0}, g_finalize{0}, g_register{0}, g_unregister{0}, g_login{0},
    g_login_failed{0}, g_hanging{0};
// How far the growing slot list has grown.
std::atomic<unsigned long> g_growth{0};

// ---------------------------------------------------------------- progress

using ProgressCallback = void (*)(std::uint64_t, std::uint32_t, const char*, void*);

struct Registration {
  ProgressCallback callback;
  void* data;
  int in_flight = 0;
};
std::mutex g_progress_mutex;
std::condition_variable g_progress_idle;
std::map<std::uint64_t, Registration> g_registrations;
[[maybe_unused]] std::uint64_t g_next_id = 1;

struct Report {
  std::uint32_t phase;
  bool null_message;
  std::string message;
};

void deliver(const std::vector<Report>& reports) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(g_progress_mutex);
    for (auto& [id, r] : g_registrations) {
      ++r.in_flight;
      ids.push_back(id);
    }
  }
  for (std::uint64_t id : ids) {
    ProgressCallback cb;
    void* data;
    {
      std::lock_guard lock(g_progress_mutex);
      const Registration& r = g_registrations.at(id);
      cb = r.callback;
      data = r.data;
    }
    // Called without any lock held: the callback may take its own.
    for (const Report& rep : reports) cb(id, rep.phase, rep.null_message ? nullptr : rep.message.c_str(), data);
    {
      std::lock_guard lock(g_progress_mutex);
      --g_registrations.at(id).in_flight;
    }
    g_progress_idle.notify_all();
  }
}

void report(const Config& c, std::vector<Report> reports) {
  if (c.progress_thread) {
    std::thread t([&] { deliver(reports); });
    t.join();
  } else {
    deliver(reports);
  }
}

Report phase(std::uint32_t p) { return {p, true, {}}; }
Report error(const std::string& text) { return {10, false, text}; }

// ---------------------------------------------------------------- helpers

std::string real_label(ck_slot_id_t slot) {
  ck_token_info info{};
  if (g_real->C_GetTokenInfo(slot, &info) != CKR_OK) return "";
  return field_text(info.label, sizeof info.label);
}

SessionState session_state(ck_session_handle_t h) {
  std::lock_guard lock(g_mutex);
  auto it = g_sessions.find(h);
  return it == g_sessions.end() ? SessionState{} : it->second;
}

std::string wrong_pin_text(int left) {
  if (left == 1) return "Incorrect PIN. 1 try left.";
  return "Incorrect PIN. " + std::to_string(left) + " tries left.";
}

// Waits while the configuration says `call` hangs. The file's path is
// taken once: the test may change the environment meanwhile.
void hang_while_configured(const char* call) {
  std::string path = config_path();
  if (!read_config(path).hang.count(call)) return;
  ++g_hanging;
  while (read_config(path).hang.count(call)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  --g_hanging;
}

// ---------------------------------------------------------------- wrapped calls

// The value the configuration makes `call` fail with, or CKR_OK.
ck_rv_t configured_failure(const Config& c, const char* call) {
  auto it = c.fail.find(call);
  return it == c.fail.end() ? CKR_OK : it->second;
}

ck_rv_t w_Initialize(void* args) {
  ++g_initialize;
  hang_while_configured("initialize");
  if (ck_rv_t failure = configured_failure(read_config(), "initialize")) return failure;
  ck_rv_t rv = g_real->C_Initialize(args);
  std::lock_guard lock(g_mutex);
  if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    // Another user of the real module (a second copy of this module) owns it.
    g_finalize_real = false;
    return CKR_OK;
  }
  if (rv == CKR_OK) g_finalize_real = true;
  return rv;
}

ck_rv_t w_Finalize(void* reserved) {
  ++g_finalize;
  {
    std::lock_guard lock(g_mutex);
    g_sessions.clear();
    if (!g_finalize_real) return CKR_OK;
  }
  return g_real->C_Finalize(reserved);
}

ck_rv_t w_GetInfo(ck_info* info) {
  ck_rv_t rv = g_real->C_GetInfo(info);
  if (rv != CKR_OK) return rv;
  Config c = read_config();
  put_field(info->library_description, sizeof info->library_description, c.description);
  if (c.has_version) info->library_version = c.version;
  return CKR_OK;
}

ck_rv_t w_GetSlotInfo(ck_slot_id_t slot, ck_slot_info* info) {
  ck_rv_t rv = g_real->C_GetSlotInfo(slot, info);
  if (rv != CKR_OK || !(info->flags & CKF_TOKEN_PRESENT)) return rv;
  Config c = read_config();
  if (const TokenConfig* t = c.token(real_label(slot)); t && t->has_reader) {
    put_field(info->slot_description, sizeof info->slot_description, t->reader);
  }
  return CKR_OK;
}

ck_rv_t w_GetSlotList(unsigned char token_present, ck_slot_id_t* list, unsigned long* count) {
  hang_while_configured("slot_list");
  Config c = read_config();
  if (ck_rv_t failure = configured_failure(c, "slot_list")) return failure;
  if (c.slot_list.empty()) return g_real->C_GetSlotList(token_present, list, count);
  unsigned long real = 0;
  ck_rv_t rv = g_real->C_GetSlotList(token_present, nullptr, &real);
  if (rv != CKR_OK) return rv;
  // too_small: the list announced never fits; growing: a slot more at every call.
  unsigned long n = c.slot_list == "growing" ? real + ++g_growth : real;
  if (!list) {
    *count = n;
    return CKR_OK;
  }
  if (c.slot_list == "too_small" || *count < n) {
    *count = n + (c.slot_list == "too_small" ? 1 : 0);
    return CKR_BUFFER_TOO_SMALL;
  }
  std::vector<ck_slot_id_t> ids(real);
  rv = g_real->C_GetSlotList(token_present, ids.data(), &real);
  if (rv != CKR_OK) return rv;
  for (unsigned long i = 0; i < n; ++i) list[i] = i < real ? ids[i] : 0x7000 + i;
  *count = n;
  return CKR_OK;
}

ck_rv_t w_GetTokenInfo(ck_slot_id_t slot, ck_token_info* info) {
  hang_while_configured("token_info");
  ck_rv_t rv = g_real->C_GetTokenInfo(slot, info);
  if (rv != CKR_OK) return rv;
  Config c = read_config();
  if (const TokenConfig* t = c.token(field_text(info->label, sizeof info->label))) {
    if (t->has_label) put_field(info->label, sizeof info->label, t->label);
    if (t->has_model) put_field(info->model, sizeof info->model, t->model);
    if (t->has_manufacturer) put_field(info->manufacturer_id, sizeof info->manufacturer_id, t->manufacturer);
    if (t->has_serial) put_field(info->serial_number, sizeof info->serial_number, t->serial);
  }
  return CKR_OK;
}

ck_rv_t w_OpenSession(ck_slot_id_t slot, ck_flags_t flags, void* app, ck_notify_t notify,
                      ck_session_handle_t* session) {
  Config c = read_config();
  ck_token_info info{};
  g_real->C_GetTokenInfo(slot, &info);
  std::string label = field_text(info.label, sizeof info.label);
  if (const TokenConfig* t = c.token(label); t && t->open_session_error != CKR_OK) return t->open_session_error;
  ck_rv_t rv = g_real->C_OpenSession(slot, flags, app, notify, session);
  if (rv == CKR_OK) {
    std::lock_guard lock(g_mutex);
    g_sessions[*session] = SessionState{label, label + "\n" + field_text(info.serial_number, sizeof info.serial_number), {}};
  }
  return rv;
}

ck_rv_t w_CloseSession(ck_session_handle_t session) {
  {
    std::lock_guard lock(g_mutex);
    g_sessions.erase(session);
  }
  return g_real->C_CloseSession(session);
}

ck_rv_t w_CloseAllSessions(ck_slot_id_t slot) {
  {
    std::lock_guard lock(g_mutex);
    g_sessions.clear();
  }
  return g_real->C_CloseAllSessions(slot);
}

ck_rv_t login(ck_session_handle_t session, ck_user_type_t user, unsigned char* pin, unsigned long len);

ck_rv_t w_Login(ck_session_handle_t session, ck_user_type_t user, unsigned char* pin, unsigned long len) {
  ++g_login;
  ck_rv_t rv = login(session, user, pin, len);
  if (user == CKU_USER && rv != CKR_OK) ++g_login_failed;
  return rv;
}

ck_rv_t login(ck_session_handle_t session, ck_user_type_t user, unsigned char* pin, unsigned long len) {
  Config c = read_config();
  SessionState state = session_state(session);
  const std::string& pin_key = state.pin_key;
  const TokenConfig* t = c.token(state.label);
  int lock_after = t ? t->lock_after : 3;
  std::vector<Report> start;
  if (c.has_extra_progress) start.push_back({c.extra_phase, c.extra_message_null, c.extra_message});
  for (std::uint32_t p : {1u, 2u, 4u, 5u}) start.push_back(phase(p));
  report(c, start);

  if (user == CKU_USER && t && t->pin_length && len != t->pin_length) {
    report(c, {error("")});
    return CKR_PIN_LEN_RANGE;
  }
  if (user == CKU_USER) {
    std::unique_lock lock(g_mutex);
    if (g_pins[pin_key].locked) {
      lock.unlock();
      report(c, {error("PIN blocked.")});
      return CKR_PIN_LOCKED;
    }
  }
  ck_rv_t rv = g_real->C_Login(session, user, pin, len);
  if (user == CKU_USER && (rv == CKR_PIN_INCORRECT || rv == CKR_OK)) {
    std::unique_lock lock(g_mutex);
    PinState& ps = g_pins[pin_key];
    if (rv == CKR_OK) {
      ps.wrong = 0;
    } else {
      ++ps.wrong;
      int left = lock_after - ps.wrong;
      if (lock_after > 0 && left <= 0) {
        ps.locked = true;
        lock.unlock();
        report(c, {error("PIN blocked.")});
        return CKR_PIN_LOCKED;
      }
      lock.unlock();
      report(c, {error(lock_after > 0 ? wrong_pin_text(left) : "Incorrect PIN.")});
      return rv;
    }
  }
  report(c, {rv == CKR_OK ? phase(9) : error("")});
  return rv;
}

ck_rv_t w_InitPIN(ck_session_handle_t session, unsigned char* pin, unsigned long len) {
  Config c = read_config();
  report(c, {phase(1), phase(5)});
  ck_rv_t rv = g_real->C_InitPIN(session, pin, len);
  if (rv == CKR_OK) {
    std::string pin_key = session_state(session).pin_key;
    std::lock_guard lock(g_mutex);
    g_pins[pin_key] = PinState{};
  }
  report(c, {rv == CKR_OK ? phase(9) : error("")});
  return rv;
}

ck_rv_t w_SetPIN(ck_session_handle_t session, unsigned char* old_pin, unsigned long old_len, unsigned char* new_pin,
                 unsigned long new_len) {
  Config c = read_config();
  report(c, {phase(1), phase(5)});
  ck_rv_t rv = g_real->C_SetPIN(session, old_pin, old_len, new_pin, new_len);
  report(c, {rv == CKR_OK ? phase(9) : error("")});
  return rv;
}

bool is_certificate(ck_session_handle_t session, ck_object_handle_t object) {
  ck_object_class_t cls = 0;
  ck_attribute a{CKA_CLASS, &cls, sizeof cls};
  return g_real->C_GetAttributeValue(session, object, &a, 1) == CKR_OK && cls == CKO_CERTIFICATE;
}

// The attributes asked for, CKA_VALUE without its last byte: read into room
// for one byte more than the caller has, then cut.
ck_rv_t with_truncated_value(ck_session_handle_t session, ck_object_handle_t object, ck_attribute* templ,
                             unsigned long count) {
  std::vector<ck_attribute> own(templ, templ + count);
  std::vector<std::vector<unsigned char>> room(count);
  for (unsigned long i = 0; i < count; ++i) {
    if (own[i].type != CKA_VALUE || !own[i].value) continue;
    room[i].resize(own[i].value_len + 1);
    own[i].value = room[i].data();
    own[i].value_len = room[i].size();
  }
  ck_rv_t rv = g_real->C_GetAttributeValue(session, object, own.data(), count);
  for (unsigned long i = 0; i < count; ++i) {
    unsigned long len = own[i].value_len;
    if (own[i].type == CKA_VALUE && len != CK_UNAVAILABLE_INFORMATION && len > 0) {
      --len;
      if (templ[i].value) std::memcpy(templ[i].value, own[i].value, len);
    }
    templ[i].value_len = len;
  }
  return rv;
}

ck_rv_t w_GetAttributeValue(ck_session_handle_t session, ck_object_handle_t object, ck_attribute* templ,
                            unsigned long count) {
  Config c = read_config();
  ck_rv_t injected = CKR_OK;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_sessions.find(session);
    if (it != g_sessions.end()) {
      auto& read = it->second.objects_read;
      auto pos = std::find(read.begin(), read.end(), object);
      std::size_t index = static_cast<std::size_t>(pos - read.begin()) + 1;
      if (pos == read.end()) read.push_back(object);
      const TokenConfig* t = c.token(it->second.label);
      if (t && t->attribute_error != CKR_OK && index == t->attribute_error_index) injected = t->attribute_error;
    }
  }
  if (injected != CKR_OK) return injected;
  if (c.certificate == "truncated" && is_certificate(session, object)) {
    return with_truncated_value(session, object, templ, count);
  }
  ck_rv_t rv = g_real->C_GetAttributeValue(session, object, templ, count);
  if (c.has_value_length && (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)) {
    for (unsigned long i = 0; i < count; ++i) {
      if (templ[i].type == CKA_VALUE && !templ[i].value) templ[i].value_len = c.value_length;
    }
  }
  return rv;
}

ck_rv_t w_FindObjects(ck_session_handle_t session, ck_object_handle_t* objects, unsigned long max,
                      unsigned long* count) {
  Config c = read_config();
  if (c.find_objects != "endless") return g_real->C_FindObjects(session, objects, max, count);
  // Handles that no object has, as many as asked for, at every call.
  static std::atomic<ck_object_handle_t> next{0x70000000};
  for (unsigned long i = 0; i < max; ++i) objects[i] = next++;
  *count = max;
  return CKR_OK;
}

ck_rv_t w_Sign(ck_session_handle_t session, unsigned char* data, unsigned long len, unsigned char* sig,
               unsigned long* sig_len) {
  Config c = read_config();
  if (ck_rv_t failure = configured_failure(c, "sign")) {
    if (sig) report(c, {error("")});
    return failure;
  }
  if (c.has_signature_length) {
    bool fits = sig && *sig_len >= c.signature_length;
    *sig_len = c.signature_length;
    if (!sig) return CKR_OK;
    if (!fits) return CKR_BUFFER_TOO_SMALL;
  }
  if (sig) report(c, {phase(7), phase(8)});
  hang_while_configured("sign");
  const unsigned long room = *sig_len;
  ck_rv_t rv = g_real->C_Sign(session, data, len, sig, sig_len);
  if (rv == CKR_OK && c.signature == "long" && !sig) ++*sig_len;
  if (rv == CKR_OK && sig) {
    if (c.signature == "zeros") std::memset(sig, 0, *sig_len);
    if (c.signature == "short" && *sig_len) --*sig_len;
    if (c.signature == "long") {
      if (*sig_len >= room) {
        ++*sig_len;
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        sig[(*sig_len)++] = 0x01;
      }
    }
  }
  if (sig) report(c, {rv == CKR_OK ? phase(9) : error("")});
  return rv;
}

ck_rv_t load_real() {
  if (g_real) return CKR_OK;
  Config c = read_config();
  g_real_handle = dlopen(c.module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!g_real_handle) return CKR_GENERAL_ERROR;
  auto get = reinterpret_cast<ck_rv_t (*)(ck_function_list**)>(dlsym(g_real_handle, "C_GetFunctionList"));
  if (!get) return CKR_GENERAL_ERROR;
  return get(&g_real);
}

}  // namespace

TESVANE_EXPORT ck_rv_t C_GetFunctionList(ck_function_list** list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  std::lock_guard lock(g_mutex);
  if (!g_ours_ready) {
    ck_rv_t rv = load_real();
    if (rv != CKR_OK) return rv;
    g_ours = *g_real;
    g_ours.C_GetFunctionList = C_GetFunctionList;
    g_ours.C_Initialize = w_Initialize;
    g_ours.C_Finalize = w_Finalize;
    g_ours.C_GetInfo = w_GetInfo;
    g_ours.C_GetSlotInfo = w_GetSlotInfo;
    g_ours.C_GetSlotList = w_GetSlotList;
    g_ours.C_GetTokenInfo = w_GetTokenInfo;
    g_ours.C_FindObjects = w_FindObjects;
    g_ours.C_OpenSession = w_OpenSession;
    g_ours.C_CloseSession = w_CloseSession;
    g_ours.C_CloseAllSessions = w_CloseAllSessions;
    g_ours.C_Login = w_Login;
    g_ours.C_InitPIN = w_InitPIN;
    g_ours.C_SetPIN = w_SetPIN;
    g_ours.C_GetAttributeValue = w_GetAttributeValue;
    g_ours.C_Sign = w_Sign;
    g_ours_ready = true;
  }
  *list = &g_ours;
  return CKR_OK;
}

#ifndef TESVANE_NO_PROGRESS
TESVANE_EXPORT std::uint64_t tesvane_progress_register(ProgressCallback callback, void* data) {
  ++g_register;
  if (read_config().register_returns_zero || !callback) return 0;
  std::lock_guard lock(g_progress_mutex);
  std::uint64_t id = g_next_id++;
  g_registrations[id] = Registration{callback, data, 0};
  return id;
}

TESVANE_EXPORT void tesvane_progress_unregister(std::uint64_t id) {
  ++g_unregister;
  std::unique_lock lock(g_progress_mutex);
  // Once this returns the callback is never called again.
  g_progress_idle.wait(lock, [&] {
    auto it = g_registrations.find(id);
    return it == g_registrations.end() || it->second.in_flight == 0;
  });
  g_registrations.erase(id);
}
#endif

TESVANE_EXPORT unsigned long tesvane_test_counter(const char* name) {
  std::string n = name ? name : "";
  if (n == "initialize") return g_initialize;
  if (n == "finalize") return g_finalize;
  if (n == "register") return g_register;
  if (n == "unregister") return g_unregister;
  if (n == "login") return g_login;
  if (n == "login_failed") return g_login_failed;
  if (n == "hanging") return g_hanging;
  return 0;
}
