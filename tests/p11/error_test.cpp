/*
 * Checks how a PKCS#11 return value becomes a name, an error kind and a readable sentence. The
 * tables feed each value to the naming functions or to the error built from it and compare whole
 * strings, so a change of wording has to be made here too. An error either carries a return value
 * or, when the binding itself raises it, only its own text. The checking function is tried with
 * success, which must not throw, and with failures, both with and without the module and call that
 * make up the sentence.
 */
#include <gtest/gtest.h>

#include <string>

#include "p11/p11.h"

namespace {

TEST(P11Error, NamesEveryReturnValue) {
  struct Case {
    ck_rv_t rv;
    const char* name;
    const char* kind;
  };
  // The kind is the name without CKR_, in camel case: CKR_PIN_LEN_RANGE gives PinLenRange. A value
  // with no name shows its number in hexadecimal, a vendor's value its distance from
  // CKR_VENDOR_DEFINED, and both fall back to the kind PKCS11Error.
  const Case cases[] = {
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT", "PinIncorrect"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED", "PinLocked"},
      {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE", "PinLenRange"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT", "TokenNotPresent"},
      {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED", "FunctionNotSupported"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED", "CryptokiAlreadyInitialized"},
      {CKR_ACTION_PROHIBITED, "CKR_ACTION_PROHIBITED", "ActionProhibited"},
      {0x201, "CKR_TOKEN_RESOURCE_EXCEEDED", "TokenResourceExceeded"},
      {0x1234, "CKR_0x1234", "PKCS11Error"},
      {CKR_VENDOR_DEFINED + 5, "CKR_VENDOR_DEFINED+0x5", "PKCS11Error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p11::rv_name(c.rv), c.name);
    EXPECT_EQ(p11::kind_name(c.rv), c.kind) << c.name;
  }
}

TEST(P11Error, CarriesItsReturnValueKindAndText) {
  p11::Error bare(CKR_PIN_INCORRECT);
  EXPECT_TRUE(bare.is(CKR_PIN_INCORRECT));
  EXPECT_FALSE(bare.is(CKR_PIN_LOCKED));
  EXPECT_EQ(bare.kind(), "PinIncorrect");
  // With no text of its own the message is empty, and what() makes do with the kind and the name.
  EXPECT_EQ(bare.message(), "");
  EXPECT_STREQ(bare.what(), "PinIncorrect (CKR_PIN_INCORRECT)");

  p11::Error own = p11::Error::binding("No token matching criteria label='X' found");
  // No call to the module failed, so there is no return value to ask for, and the kind is the
  // general one.
  EXPECT_FALSE(own.rv());
  EXPECT_EQ(own.kind(), "PKCS11Error");
  EXPECT_STREQ(own.what(), "No token matching criteria label='X' found");

  EXPECT_NO_THROW(p11::check(CKR_OK));
  try {
    p11::check(CKR_DEVICE_ERROR);
    FAIL();
  } catch (const p11::Error& e) {
    EXPECT_EQ(e.rv(), std::optional<ck_rv_t>(CKR_DEVICE_ERROR));
  }
}

// A call that failed names the module's file, the call and the return
// value, in words where the standard's meaning is plain.
TEST(P11Error, AFailedCallIsASentence) {
  struct Case {
    ck_rv_t rv;
    std::string module;
    const char* call;
    std::string text;
    std::string kind;
  } cases[] = {
      {CKR_DEVICE_ERROR, "/usr/lib/pkcs11/libfoo.so", "C_Sign",
       "The card's module libfoo.so failed in C_Sign: the device reported an error (CKR_DEVICE_ERROR).", "DeviceError"},
      {CKR_FUNCTION_FAILED, "libfoo.so", "C_Sign",
       "The card's module libfoo.so failed in C_Sign: the card could not carry out the request "
       "(CKR_FUNCTION_FAILED).",
       "FunctionFailed"},
      {CKR_GENERAL_ERROR, "/m/libbar.so.2", "C_Initialize",
       "The card's module libbar.so.2 failed in C_Initialize: it met an error it cannot recover from "
       "(CKR_GENERAL_ERROR).",
       "GeneralError"},
      {CKR_PIN_INCORRECT, "/m/libbar.so", "C_Login",
       "The card's module libbar.so failed in C_Login: the PIN is incorrect (CKR_PIN_INCORRECT).", "PinIncorrect"},
      // Nothing plainer to say than the name.
      {CKR_KEY_CHANGED, "/m/libbar.so", "C_Sign", "The card's module libbar.so failed in C_Sign (CKR_KEY_CHANGED).",
       "KeyChanged"},
      {CKR_VENDOR_DEFINED + 5, "/m/libbar.so", "C_GetSlotList",
       "The card's module libbar.so failed in C_GetSlotList (CKR_VENDOR_DEFINED+0x5).", "PKCS11Error"},
  };
  for (const Case& c : cases) {
    // Only the file name of the module's path goes into the text: /m/libbar.so.2 becomes
    // libbar.so.2, and a bare libfoo.so stays as it is.
    p11::Error e = p11::Error::failed(c.rv, c.module, c.call);
    EXPECT_TRUE(e.is(c.rv));
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_STREQ(e.what(), c.text.c_str());
    // The translatable form, put through no translation, must give the very text of message().
    EXPECT_EQ(e.words(text::untranslated), c.text);
  }
  try {
    p11::check(CKR_DEVICE_REMOVED, "/m/libbar.so", "C_OpenSession");
    FAIL();
  } catch (const p11::Error& e) {
    EXPECT_STREQ(e.what(),
                 "The card's module libbar.so failed in C_OpenSession: the card was taken out "
                 "(CKR_DEVICE_REMOVED).");
  }
  EXPECT_NO_THROW(p11::check(CKR_OK, "/m/libbar.so", "C_Sign"));
}

}  // namespace
