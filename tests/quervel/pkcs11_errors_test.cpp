/*
 * Pins down how a failure becomes the sentence a user reads: from its PKCS#11 return code, from
 * the middleware's detail text, or from the exception's own text or type name. The checks pass
 * errors as an optional with a detail, as a pointer and as an exception_ptr. Tests that install
 * the Italian catalogue share a fixture that resets it, so the English expectations do not depend
 * on the order of the tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "pdfsig/pdfsig.h"
#include "quervel/i18n.h"
#include "quervel/signer/errors.h"
#include "quervel/token.h"
#include "support/temp_dir.h"

namespace {

using quervel::format_pkcs11_error;

struct Translated : ::testing::Test {
  // Runs after a failed assertion too, so the Italian catalogue cannot leak into later tests that
  // expect English.
  void TearDown() override { quervel::reset_translator_for_testing(); }
};

TEST(FormatPkcs11Error, EveryRule) {
  struct Case {
    std::optional<ck_rv_t> rv;  // none: no error
    std::string detail;
    std::string expected;
  };
  // Without an error the result is empty, whatever the detail says. In these rows only
  // CKR_PIN_INCORRECT lets the detail through: it loses a trailing newline but keeps a leading
  // space, and an empty one gives "Incorrect PIN.". Codes without a sentence of their own give a
  // name such as "TokenNotPresent".
  const Case cases[] = {
      {std::nullopt, "Incorrect PIN. 2 tries left.", ""},
      {CKR_PIN_LOCKED, "", "PIN blocked."},
      {CKR_PIN_LOCKED, "Incorrect PIN. 2 tries left.", "PIN blocked."},
      {CKR_PIN_INCORRECT, "", "Incorrect PIN."},
      {CKR_PIN_INCORRECT, "Incorrect PIN. 2 tries left.", "Incorrect PIN. 2 tries left."},
      {CKR_PIN_INCORRECT, "Incorrect PIN. 1 try left.", "Incorrect PIN. 1 try left."},
      {CKR_PIN_INCORRECT, "Incorrect PIN. 1 tries left.", "Incorrect PIN. 1 tries left."},
      {CKR_PIN_INCORRECT, "Incorrect PIN. 02 tries left.", "Incorrect PIN. 02 tries left."},
      {CKR_PIN_INCORRECT, "Incorrect PIN. 3 tries left.\n", "Incorrect PIN. 3 tries left."},
      {CKR_PIN_INCORRECT, " Incorrect PIN. 3 tries left.", " Incorrect PIN. 3 tries left."},
      {CKR_PIN_INCORRECT, "Incorrect PIN.  tries left.", "Incorrect PIN.  tries left."},
      {CKR_PIN_INCORRECT, "PIN blocked.", "PIN blocked."},
      {CKR_PIN_INCORRECT, "Carta bloccata", "Carta bloccata"},
      {CKR_PIN_INVALID, "Carta bloccata", "Invalid PIN."},
      {CKR_PIN_LEN_RANGE, "", "PIN length out of range."},
      {CKR_USER_NOT_LOGGED_IN, "", "User not logged in."},
      {CKR_TOKEN_NOT_PRESENT, "Incorrect PIN.", "TokenNotPresent"},
      {CKR_FUNCTION_NOT_SUPPORTED, "", "FunctionNotSupported"},
  };
  for (const Case& c : cases) {
    std::optional<p11::Error> err;
    // A row without a code leaves err empty, which is how "no error" is passed.
    if (c.rv) err.emplace(*c.rv);
    EXPECT_EQ(format_pkcs11_error(err, c.detail), c.expected) << c.detail;
  }
}

TEST(FormatPkcs11Error, OtherErrorsShowTheirTextOrKind) {
  // Here the exception's own text is trimmed at both ends and wins over the name of its code.
  p11::Error with_text(CKR_DEVICE_ERROR, "  device error \n");
  EXPECT_EQ(format_pkcs11_error(&with_text), "device error");
  p11::Error own = p11::Error::binding("No token matching criteria label='X' found");
  EXPECT_EQ(format_pkcs11_error(&own), "No token matching criteria label='X' found");
  std::runtime_error plain("  disk full ");
  EXPECT_EQ(format_pkcs11_error(&plain), "disk full");
  std::runtime_error empty("");
  // With no text to show, the type's name stands in, so the user does not get a blank message.
  EXPECT_EQ(format_pkcs11_error(&empty), "std::runtime_error");
  EXPECT_EQ(format_pkcs11_error(std::make_exception_ptr(p11::Error(CKR_PIN_LOCKED))), "PIN blocked.");
  EXPECT_EQ(format_pkcs11_error(std::exception_ptr()), "");
  EXPECT_EQ(quervel::error_kind_name(plain), "std::runtime_error");
  // error_message gives only the text, so a bare code yields an empty string where
  // format_pkcs11_error would give "TokenNotPresent".
  EXPECT_EQ(quervel::error_message(p11::Error(CKR_TOKEN_NOT_PRESENT)), "");
}

TEST_F(Translated, FixedTextsFollowTheCatalogue) {
  quervel::setup_locale("it");
  std::optional<p11::Error> incorrect(CKR_PIN_INCORRECT);
  // The English sentence is recognised and its count carried over: 2 selects the plural "Restano 2
  // tentativi", 1 the singular "Resta 1 tentativo" below.
  EXPECT_EQ(format_pkcs11_error(incorrect, "Incorrect PIN. 2 tries left."), "PIN errato. Restano 2 tentativi.");
  EXPECT_EQ(format_pkcs11_error(incorrect, "Incorrect PIN. 1 try left."), "PIN errato. Resta 1 tentativo.");
  EXPECT_EQ(format_pkcs11_error(incorrect, ""), "PIN errato.");
  // The middleware's own text is never translated.
  EXPECT_EQ(format_pkcs11_error(incorrect, "Carta bloccata"), "Carta bloccata");
  EXPECT_EQ(format_pkcs11_error(std::optional<p11::Error>(CKR_PIN_LOCKED)), "PIN bloccato.");
}

// What the layers below say (the PKCS#11 binding, the files) and the
// engine's own sentences reach the user in the catalogue's language; the
// system's reason stays as the C library gives it, the records in English.
TEST_F(Translated, TheEnginesSentencesFollowTheCatalogue) {
  quervel::setup_locale("it");
  testing_support::TempDir dir;
  // Formats inside the handler, while the caught exception is still alive. If nothing is thrown it
  // returns a text that matches no row, so a missing error fails the comparison.
  auto said = [](const std::function<void()>& raise) {
    try {
      raise();
    } catch (const std::exception& e) {
      return format_pkcs11_error(&e);
    }
    return std::string("(no error)");
  };
  // This folder is not created, so opening a file inside it fails with ENOENT, and the expected
  // sentence names the folder rather than out.pdf.
  const std::string missing = (dir / "missing").string();
  struct Case {
    // Each row holds a callable so that its exception is thrown inside said, not while the table
    // is being built.
    std::function<void()> raise;
    std::string text;
  } cases[] = {
      {[] { throw p11::Error::failed(CKR_DEVICE_ERROR, "/usr/lib/libfoo.so", "C_Sign"); },
       "Il modulo della carta libfoo.so ha dato errore in C_Sign: il dispositivo ha segnalato un errore "
       "(CKR_DEVICE_ERROR)."},
      {[] { throw p11::Error::failed(CKR_KEY_CHANGED, "/usr/lib/libfoo.so", "C_Sign"); },
       "Il modulo della carta libfoo.so ha dato errore in C_Sign (CKR_KEY_CHANGED)."},
      {[&] { p11::Library::load(dir.path().string()); },
       "Impossibile caricare il modulo PKCS#11 " + dir.path().string() + ": è una cartella, non un file normale."},
      {[&] { pdfsig::OutputFile out(dir / "missing" / "out.pdf"); },
       "Impossibile creare un file in " + missing + ": " + std::generic_category().message(ENOENT)},
      {[&] { pdfsig::InputFile in(dir.path()); },
       "Impossibile leggere " + dir.path().string() + ": è una cartella, non un file normale."},
      {[] {
         // The bytes end before the length they declare, which leads to the sentence about a
         // truncated certificate.
         quervel::Certificate parsed("Firma", std::vector<std::uint8_t>{0x30, 0x82, 0x01});
       },
       "Impossibile leggere il certificato «Firma» della carta: è troncato (la sua codifica dichiara più byte di "
       "quanti ne contiene)."},
      {[] { throw std::runtime_error(quervel::signer::not_enough_memory("/d/a.pdf", quervel::signer::Doing::SIGN)); },
       "Memoria insufficiente per firmare /d/a.pdf."},
  };
  for (const Case& c : cases) EXPECT_EQ(said(c.raise), c.text);
  // The records keep the English.
  EXPECT_STREQ(p11::Error::failed(CKR_DEVICE_ERROR, "/usr/lib/libfoo.so", "C_Sign").what(),
               "The card's module libfoo.so failed in C_Sign: the device reported an error (CKR_DEVICE_ERROR).");
}

}  // namespace
