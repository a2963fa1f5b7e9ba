// The PKCS#11 binding against a real SoftHSM2 token.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <dlfcn.h>

#include <algorithm>

#include "p11/p11.h"
#include "support/pki.h"
#include "support/rig.h"
#include "support/softhsm.h"

namespace {

using namespace testing_support;

constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";

// Each test sets up one initialised token, ALPHA, holding a P-256 key and its certificate. The
// module itself is shared by the whole process, so what one test leaves loaded would be seen by
// the next.
class BindingRig : public ::testing::Test {
 protected:
  void SetUp() override {
    QUERVEL_REQUIRE_RIG(softhsm_available(), "SoftHSM2");
    hsm = std::make_unique<SoftHsm>();
    // The PKI lives in a folder of the token's directory, so `hsm` has to exist first; being
    // declared first, it is also destroyed last.
    pki = std::make_unique<TestPki>(hsm->dir() / "pki");
    CertOptions root_options;
    root_options.subject = "/CN=Binding Root";
    root_options.key_type = KeyType::EC_P256;
    Issued root = pki->make_root("root", root_options);
    CertOptions leaf_options;
    leaf_options.subject = "/CN=Signer";
    leaf_options.key_type = KeyType::EC_P256;
    leaf_options.key_usage = {"digitalSignature", "nonRepudiation"};
    leaf = pki->issue(root, "leaf", leaf_options);
    hsm->init_token("ALPHA");
    // Key and certificate share the id 0a0b, which is how the signing test finds the key that
    // belongs to `leaf`.
    hsm->import_key("ALPHA", leaf.key_pem, "0a0b", "signer");
    hsm->write_cert("ALPHA", leaf.cert_der, "0a0b", "signer");
  }
  // Drops the binding's hold on the module, so that the next test's load initialises it afresh and
  // finds the new token instead of this one's.
  void TearDown() override { p11::Library::unload(kModule); }

  // Returns a copy of the first token with this label and throws if there is none, so a caller
  // does not go on with the wrong token.
  p11::Token token(const std::shared_ptr<p11::Library>& lib, const std::string& label) {
    for (const p11::Token& t : lib->tokens()) {
      if (t.label() == label) return t;
    }
    throw std::runtime_error("no token " + label);
  }

  std::unique_ptr<SoftHsm> hsm;
  std::unique_ptr<TestPki> pki;
  Issued leaf;
};

TEST_F(BindingRig, ListsTokensAndTheEmptySlot) {
  auto lib = p11::Library::load(kModule);
  p11::LibraryInfo info = lib->info();
  EXPECT_EQ(info.manufacturer_id, "SoftHSM");
  EXPECT_EQ(info.cryptoki_version.major, 2u);

  // SoftHSM's free slot holds an uninitialised token; both are listed.
  std::vector<p11::Token> tokens = lib->tokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(lib->slots().size(), 2u);
  auto alpha = std::find_if(tokens.begin(), tokens.end(), [](const p11::Token& t) { return t.label() == "ALPHA"; });
  ASSERT_NE(alpha, tokens.end());
  EXPECT_TRUE(alpha->info().flags & CKF_TOKEN_INITIALIZED);
  ASSERT_TRUE(alpha->slot_info());
  EXPECT_EQ(alpha->slot_info()->description.size(), 64u);  // the field as the module wrote it
  std::string model(alpha->info().model.begin(), alpha->info().model.end());
  // Unlike label(), which comes back trimmed, this is the raw field: 10 characters padded with 6
  // blanks to 16.
  EXPECT_EQ(model, "SoftHSM v2      ");
  auto free_token = std::find_if(tokens.begin(), tokens.end(), [](const p11::Token& t) { return t.label().empty(); });
  ASSERT_NE(free_token, tokens.end());
  EXPECT_FALSE(free_token->info().flags & CKF_TOKEN_INITIALIZED);
}

TEST_F(BindingRig, LoginAndPinOperationsRaiseTheirKinds) {
  auto lib = p11::Library::load(kModule);
  p11::Token t = token(lib, "ALPHA");
  try {
    // The login is part of open, so a wrong PIN surfaces here and no session is returned.
    t.open(false, p11::Login{CKU_USER, "00000000"});
    FAIL();
  } catch (const p11::Error& e) {
    EXPECT_EQ(e.kind(), "PinIncorrect");
  }
  {
    p11::Session s = t.open(true, p11::Login{CKU_USER, kUserPin});
    try {
      // Refused for its length, so the PIN is still kUserPin and can serve as the old PIN in the
      // change below.
      s.set_pin(kUserPin, "1");
      FAIL();
    } catch (const p11::Error& e) {
      EXPECT_TRUE(e.is(CKR_PIN_LEN_RANGE));
    }
    s.set_pin(kUserPin, "11112222");
    // PKCS#11 keeps one login state per token for the whole application, so the user's session has
    // to end before the security officer can log in.
    s.close();
  }
  {
    // The security officer's PIN works as the PUK.
    p11::Session so = t.open(true, p11::Login{CKU_SO, kSoPin});
    // Puts back the PIN that was changed to 11112222; the login below with kUserPin proves it.
    so.init_pin(kUserPin);
  }
  p11::Session s = t.open(false, p11::Login{CKU_USER, kUserPin});
  s.close();
  EXPECT_FALSE(s.is_open());
}

TEST_F(BindingRig, ReadsAttributesSoThatAMissingOneLosesNothing) {
  auto lib = p11::Library::load(kModule);
  p11::Session s = token(lib, "ALPHA").open();
  std::vector<ck_object_handle_t> certs = s.find_objects({p11::Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE)});
  ASSERT_EQ(certs.size(), 1u);
  // The attribute that a certificate lacks stands second, with others after it: the module reports
  // the whole call as failed because of it, and the values behind it must still arrive. Results
  // keep the order of this array.
  const ck_attribute_type_t types[] = {CKA_VALUE, CKA_MODULUS, CKA_ID, CKA_LABEL, CKA_CERTIFICATE_TYPE};
  std::vector<std::optional<p11::Bytes>> a = s.get_attributes(certs[0], types);
  ASSERT_TRUE(a[0]);
  EXPECT_EQ(std::string(a[0]->begin(), a[0]->end()), leaf.der);
  EXPECT_FALSE(a[1]);  // a certificate has no modulus
  EXPECT_EQ(a[2], (p11::Bytes{0x0a, 0x0b}));
  EXPECT_EQ(a[3], (p11::Bytes{'s', 'i', 'g', 'n', 'e', 'r'}));
  EXPECT_EQ(p11::as_ulong(a[4]), std::optional<unsigned long>(CKC_X_509));
  // Private keys stay hidden until the login.
  EXPECT_TRUE(s.find_objects({p11::Attribute::ulong(CKA_CLASS, CKO_PRIVATE_KEY)}).empty());
}

TEST_F(BindingRig, SignsWithTheGivenMechanism) {
  auto lib = p11::Library::load(kModule);
  p11::Session s = token(lib, "ALPHA").open(false, p11::Login{CKU_USER, kUserPin});
  std::vector<ck_object_handle_t> keys = s.find_objects({p11::Attribute::ulong(CKA_CLASS, CKO_PRIVATE_KEY),
                                                         p11::Attribute::boolean(CKA_SIGN, true),
                                                         p11::Attribute::bytes(CKA_ID, p11::Bytes{0x0a, 0x0b})});
  ASSERT_EQ(keys.size(), 1u);
  // CKM_ECDSA signs the bytes it is given without hashing them, so any 32 bytes serve as the
  // digest, and the same ones go to the verification.
  p11::Bytes digest(32, 0x5a);
  p11::Bytes rs = s.sign(CKM_ECDSA, keys[0], digest);
  ASSERT_EQ(rs.size(), 64u);

  // The token's r||s verifies with the certificate's key.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(leaf.der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(leaf.der.size()));
  ASSERT_TRUE(x);
  // Borrowed from `x`: not freed here, and valid only until X509_free.
  EVP_PKEY* key = X509_get0_pubkey(x);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // OpenSSL verifies the DER form, so the two 32-byte halves are put into an ECDSA_SIG and
  // encoded. ECDSA_SIG_set0 takes over both numbers; freeing `sig` frees them.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which OPENSSL_free then releases.
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig, &der);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx, der, static_cast<std::size_t>(der_len), digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  X509_free(x);
}

TEST_F(BindingRig, OneLibraryObjectPerFileWhileHeld) {
  auto a = p11::Library::load(kModule);
  EXPECT_EQ(p11::Library::load(kModule), a);
  EXPECT_EQ(p11::Library::load("/usr/lib/softhsm/../softhsm/libsofthsm2.so"), a);  // another spelling

  // Unloading forgets the binding's object but not the module: a session of
  // the old object keeps working beside the new object.
  p11::Session old_session = token(a, "ALPHA").open();
  p11::Library::unload(kModule);
  auto b = p11::Library::load(kModule);
  EXPECT_NE(b, a);
  EXPECT_EQ(old_session.find_objects({p11::Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE)}).size(), 1u);
  EXPECT_EQ(token(b, "ALPHA").label(), "ALPHA");
  // `old_session` stays in scope to the end of the test, so it is closed by hand before the last
  // holders go.
  old_session.close();

  // With every holder gone the module is finalized; loading starts it afresh.
  a.reset();
  b.reset();
  p11::Library::unload(kModule);
  hsm->init_token("BETA");  // only a fresh C_Initialize sees it
  auto c = p11::Library::load(kModule);
  EXPECT_EQ(c->tokens().size(), 2u);
}

TEST_F(BindingRig, AModuleInitialisedElsewhereLoads) {
  // Someone else in the process has initialised the module already.
  void* h = dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(h);
  auto get = reinterpret_cast<ck_rv_t (*)(ck_function_list**)>(dlsym(h, "C_GetFunctionList"));
  ck_function_list* f = nullptr;
  ASSERT_EQ(get(&f), CKR_OK);
  // Through its own handle the test plays the other owner: it initialises the module before the
  // binding does.
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  {
    auto lib = p11::Library::load(kModule);  // CKR_CRYPTOKI_ALREADY_INITIALIZED counts as success
    EXPECT_EQ(token(lib, "ALPHA").label(), "ALPHA");
    p11::Library::unload(kModule);
  }
  // ...and it was not finalized under its owner.
  ck_info info{};
  // A finalized module would answer CKR_CRYPTOKI_NOT_INITIALIZED here and to the C_Finalize below.
  EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  dlclose(h);
}

TEST_F(BindingRig, AMissingFileIsAPkcs11Error) {
  try {
    p11::Library::load((hsm->dir() / "libnothere.so").string());
    FAIL();
  } catch (const p11::Error& e) {
    EXPECT_EQ(e.kind(), "PKCS11Error");
    EXPECT_NE(e.message().find("libnothere.so"), std::string::npos);
  }
  p11::Library::unload((hsm->dir() / "libnothere.so").string());  // holds none: nothing happens
}

}  // namespace
