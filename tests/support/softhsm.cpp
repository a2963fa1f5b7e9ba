/*
 * Sets up a private SoftHSM store and fills it, mostly by running command-line tools and otherwise
 * through PKCS#11 calls in this process. The constructor writes the configuration and points
 * SOFTHSM2_CONF at it, which has to happen before SoftHSM is used. A token must then be
 * initialised before anything is put into it, since the other methods look it up by label.
 * write_private_cert() prepares a list of attributes and passes it to create_object(), which does
 * the direct calls. Failed tools and failed PKCS#11 calls end in a runtime_error.
 */
#include "support/softhsm.h"

// Selects the lower-case GNU names of the p11-kit header, such as ck_rv_t and ck_attribute, which
// the code below uses. It has to stand before the include.
#define CRYPTOKI_GNU 1
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>

#include "support/process.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

void run(const std::vector<std::string>& argv) {
  ProcessResult r = run_process(argv);
  if (r.exit_status != 0) throw std::runtime_error(argv[0] + " failed: " + r.out + r.err);
}

// PKCS#11 pads its fixed-width text with blanks and adds no terminating null. A 32-byte label of
// "SIGNER" and 26 blanks comes back as "SIGNER"; a field of blanks alone comes back empty.
std::string field(const unsigned char* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  std::size_t e = s.find_last_not_of(' ');
  return e == std::string::npos ? "" : s.substr(0, e + 1);
}

void check(ck_rv_t rv, const char* what) {
  if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
}

}  // namespace

bool softhsm_available() {
  return fs::exists(kSoftHsmModule) && fs::exists("/usr/bin/softhsm2-util") && fs::exists("/usr/bin/pkcs11-tool");
}

SoftHsm::SoftHsm() {
  fs::create_directories(dir_ / "tokens");
  config_ = dir_ / "softhsm2.conf";
  write_file(config_, "directories.tokendir = " + (dir_ / "tokens").string() +
                          "\nobjectstore.backend = file\nlog.level = ERROR\n");
  // Set once the file exists. As the last member, env_ is destroyed first, so the variable is
  // restored before the folder goes.
  env_ = std::make_unique<ScopedEnv>("SOFTHSM2_CONF", config_.string());
}

void SoftHsm::init_token(const std::string& label, const std::string& so_pin, const std::string& user_pin) {
  run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", so_pin, "--pin", user_pin});
}

void SoftHsm::import_key(const std::string& token, const fs::path& key_pem, const std::string& id_hex,
                         const std::string& label, const std::string& user_pin) {
  run({"softhsm2-util", "--import", key_pem.string(), "--token", token, "--label", label, "--id", id_hex,
       "--pin", user_pin});
}

void SoftHsm::write_cert(const std::string& token, const fs::path& cert_der, const std::string& id_hex,
                         const std::string& label, const std::string& user_pin) {
  std::vector<std::string> argv = {"pkcs11-tool", "--module", kSoftHsmModule, "--token-label", token,
                                   "--login", "--pin", user_pin, "--write-object", cert_der.string(),
                                   "--type", "cert", "--label", label};
  // An empty ID leaves the option out altogether instead of passing an empty argument.
  if (!id_hex.empty()) {
    argv.push_back("--id");
    argv.push_back(id_hex);
  }
  run(argv);
}

void SoftHsm::write_private_cert(const std::string& token, const fs::path& cert_der, const std::string& id_hex,
                                 const std::string& label, const std::string& user_pin) {
  // pkcs11-tool writes every certificate public: this one is made directly.
  std::string der = read_file(cert_der);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past what it has parsed. The der string itself stays whole and is used again
  // below as CKA_VALUE.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) throw std::runtime_error("not a DER certificate: " + cert_der.string());
  unsigned char* subject = nullptr;
  // Given a null pointer, i2d_X509_NAME allocates the buffer itself, hence the OPENSSL_free once
  // the bytes are copied. CKA_SUBJECT takes this DER form of the name, not readable text.
  int n = i2d_X509_NAME(X509_get_subject_name(x), &subject);
  std::string subject_der(reinterpret_cast<char*>(subject), static_cast<std::size_t>(n));
  OPENSSL_free(subject);
  X509_free(x);
  std::string id;
  // Two hex digits make one byte: "0a0b" gives 0x0a at i = 0 and 0x0b at i = 2. An empty string
  // gives an empty ID.
  for (std::size_t i = 0; i + 1 < id_hex.size(); i += 2) {
    id += static_cast<char>(std::stoi(id_hex.substr(i, 2), nullptr, 16));
  }
  // CKA_TOKEN stores the object in the token beyond the session, and CKA_PRIVATE hides it until
  // the user logs in. PKCS#11 booleans are one byte, so "\1" means true.
  create_object(token,
                {Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE), Attribute::ulong(CKA_CERTIFICATE_TYPE, CKC_X_509),
                 Attribute::bytes(CKA_TOKEN, "\1"), Attribute::bytes(CKA_PRIVATE, "\1"),
                 Attribute::bytes(CKA_SUBJECT, subject_der), Attribute::bytes(CKA_VALUE, der),
                 Attribute::bytes(CKA_ID, id), Attribute::bytes(CKA_LABEL, label)},
                user_pin);
}

// Copies the number in the machine's own width and byte order, which is how PKCS#11 reads a
// CK_ULONG attribute.
SoftHsm::Attribute SoftHsm::Attribute::ulong(unsigned long type, unsigned long v) {
  Attribute a{type, std::vector<unsigned char>(sizeof v)};
  std::memcpy(a.value.data(), &v, sizeof v);
  return a;
}

SoftHsm::Attribute SoftHsm::Attribute::bytes(unsigned long type, const std::string& v) {
  return {type, std::vector<unsigned char>(v.begin(), v.end())};
}

// Finds the token by label, opens a read-write session, logs in as the user and creates the
// object. Results are kept in rv and found while the session and the library are released, and
// only then turned into exceptions.
void SoftHsm::create_object(const std::string& token, const std::vector<Attribute>& attributes,
                            const std::string& user_pin) {
  // Kept loaded: a race checker told to ignore SoftHSM refuses to see it unloaded.
  void* h = dlopen(kSoftHsmModule, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) throw std::runtime_error(dlerror());
  auto get = reinterpret_cast<ck_rv_t (*)(ck_function_list**)>(dlsym(h, "C_GetFunctionList"));
  ck_function_list* f = nullptr;
  check(get(&f), "C_GetFunctionList");
  // SoftHSM may be in use in this process already (through the code under test).
  ck_rv_t init = f->C_Initialize(nullptr);
  // The result is kept because it decides the clean-up: C_Finalize runs only if this call did the
  // initialising. Otherwise it would end the sessions of the other user in this process.
  if (init != CKR_CRYPTOKI_ALREADY_INITIALIZED) check(init, "C_Initialize");
  ck_slot_id_t slots[16];
  unsigned long n = 16;
  // The 1 asks only for slots with a token present. n goes in as the capacity of the array and
  // comes out as the number of slots filled.
  ck_rv_t rv = f->C_GetSlotList(1, slots, &n);
  ck_session_handle_t s = 0;
  bool found = false;
  for (unsigned long i = 0; rv == CKR_OK && i < n && !found; ++i) {
    ck_token_info info{};
    if (f->C_GetTokenInfo(slots[i], &info) == CKR_OK && field(info.label, sizeof info.label) == token) {
      rv = f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
      found = rv == CKR_OK;
    }
  }
  if (found) {
    // C_Login takes a pointer to non-const characters, so it gets a copy of the PIN.
    std::string pin = user_pin;
    rv = f->C_Login(s, CKU_USER, reinterpret_cast<unsigned char*>(pin.data()), pin.size());
    if (rv == CKR_OK) {
      std::vector<ck_attribute> t;
      for (const Attribute& a : attributes) {
        ck_attribute c{};
        c.type = a.type;
        // The cast only satisfies the C struct, as C_CreateObject reads its template. The pointers
        // lead into attributes, which must stay unchanged until the call returns.
        c.value = const_cast<unsigned char*>(a.value.data());
        c.value_len = a.value.size();
        t.push_back(c);
      }
      ck_object_handle_t o = 0;
      rv = f->C_CreateObject(s, t.data(), t.size(), &o);
    }
  }
  if (s) f->C_CloseSession(s);
  if (init == CKR_OK) f->C_Finalize(nullptr);
  dlclose(h);
  if (!found) throw std::runtime_error("no SoftHSM token " + token);
  // A refused login is reported here too, because rv then still holds the result of C_Login.
  check(rv, "C_CreateObject");
}

}  // namespace testing_support
