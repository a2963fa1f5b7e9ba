#include <gtest/gtest.h>

#include "p11/p11.h"

namespace {

TEST(P11Error, NamesEveryReturnValue) {
  struct Case {
    ck_rv_t rv;
    const char* name;
    const char* kind;
  };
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
  EXPECT_EQ(bare.message(), "");
  EXPECT_STREQ(bare.what(), "PinIncorrect (CKR_PIN_INCORRECT)");

  p11::Error own = p11::Error::binding("No token matching criteria label='X' found");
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

}  // namespace
