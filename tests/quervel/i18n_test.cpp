/*
 * Checks how a language name is expanded, which catalogue is then loaded, and how placeholders are
 * filled in. Tests that need catalogues write them as .po text under a temporary installation root
 * and compile them with msgfmt; setup_locale must come after that, and lookups through _ and _f
 * come last. The installation root and the translator are state of the whole process, so the
 * fixture sets both before each test and puts them back afterwards.
 */
#include "quervel/i18n.h"

#include <gtest/gtest.h>

#include "quervel/utils/resource_loader.h"
#include "support/env.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quervel {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The codeset is dropped first, then the territory, and the modifier last. With all three present
// that makes 2 x 2 x 2 = 8 forms. Only the language part is put in lower case: "Pt_BR" becomes
// "pt_BR". An empty name gives one empty form, not an empty list.
TEST(ExpandLanguage, TriesFullerFormsFirstAndTheBareCodeLast) {
  struct Case {
    std::string lang;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"it", {"it"}},
      {"IT", {"it"}},
      {"it_IT", {"it_IT", "it"}},
      {"it_IT.UTF-8@euro",
       {"it_IT.UTF-8@euro", "it_IT@euro", "it.UTF-8@euro", "it@euro", "it_IT.UTF-8", "it_IT", "it.UTF-8",
        "it"}},
      {"Pt_BR", {"pt_BR", "pt"}},
      {"", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_language(c.lang), c.out) << c.lang;
}

class SetupLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old root must be read before it is replaced, or TearDown could not restore it.
    saved_root_ = installation_root();
    set_installation_root_for_testing(root_.path());
    reset_translator_for_testing();
  }
  void TearDown() override {
    reset_translator_for_testing();
    set_installation_root_for_testing(saved_root_);
  }

  // The text goes into the .po file unescaped, so it must not hold quotes or backslashes that are
  // not valid there.
  void add_catalogue(const std::string& folder, const std::string& done_text) {
    std::filesystem::path dir = root_ / "quervel" / "locales" / folder / "LC_MESSAGES";
    std::filesystem::create_directories(dir);
    // The entry with the empty msgid is the catalogue's header, which names the charset of the
    // texts.
    write_file(dir / "quervel.po", "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                                   "msgid \"Done.\"\nmsgstr \"" + done_text + "\"\n");
    auto r = testing_support::run_process(
        {"msgfmt", "-o", (dir / "quervel.mo").string(), (dir / "quervel.po").string()});
    // A fatal failure here leaves only this helper; the calling test carries on.
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  TempDir root_;
  std::filesystem::path saved_root_;
};

TEST_F(SetupLocale, FindsTheCatalogueOfTheLanguage) {
  add_catalogue("it", "Fatto.");
  struct Case {
    std::optional<std::string> lang;
    std::string done;
  };
  // "itx" guards against matching on the first two letters: with an explicit language the code has
  // to match as a whole, so the "it" catalogue is not used.
  const Case cases[] = {
      {"it", "Fatto."},
      {"IT", "Fatto."},
      {"it_IT.UTF-8@euro", "Fatto."},
      {"", "Done."},  // set but empty: no catalogue, English
      {"C.UTF-8", "Done."},
      {"de", "Done."},
      {"itx", "Done."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang.value_or("<none>"));
    // Without this, the Italian catalogue of an earlier row could answer for a row that should
    // find none.
    reset_translator_for_testing();
    setup_locale(c.lang);
    EXPECT_EQ(_("Done."), c.done);
    EXPECT_EQ(_("Not in the catalogue"), "Not in the catalogue");
  }
}

TEST_F(SetupLocale, PrefersTheFullerFormOverTheBareCode) {
  add_catalogue("it", "Fatto.");
  add_catalogue("it_CH", "Fatto (CH).");
  // The forms tried are it_CH.UTF-8, it_CH, it.UTF-8 and it. The second has a catalogue, so the
  // last is not reached.
  setup_locale("it_CH.UTF-8");
  EXPECT_EQ(_("Done."), "Fatto (CH).");
}

TEST_F(SetupLocale, WithoutALanguageUsesTheSystemLocaleCutToTwoLetters) {
  add_catalogue("it", "Fatto.");
  // Its text differs from the msgid, so falling back to "en" can be told from having no catalogue.
  add_catalogue("en", "Done (en).");
  struct Case {
    std::optional<std::string> lc_all, lc_messages, lang;
    std::string done;
  };
  // LC_ALL goes before LC_MESSAGES, and that before LANG. A value of C or POSIX, or none at all,
  // means "en"; it does not pass on to the next variable, as the row with LC_ALL "C" and LANG
  // "it_IT" shows.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "it_IT.UTF-8", "Fatto."},
      {"it_CH.UTF-8", std::nullopt, "de_DE", "Fatto."},
      {std::nullopt, "it", "de_DE", "Fatto."},
      {std::nullopt, std::nullopt, std::nullopt, "Done (en)."},
      {"C", std::nullopt, "it_IT", "Done (en)."},
      {std::nullopt, std::nullopt, "POSIX", "Done (en)."},
      {std::nullopt, std::nullopt, "C.UTF-8", "Done (en)."},
  };
  for (const Case& c : cases) {
    ScopedEnv a("LC_ALL", c.lc_all), m("LC_MESSAGES", c.lc_messages), l("LANG", c.lang);
    reset_translator_for_testing();
    setup_locale(std::nullopt);
    EXPECT_EQ(_("Done."), c.done);
  }
}

TEST_F(SetupLocale, ADamagedCatalogueIsAnError) {
  std::filesystem::path dir = root_ / "quervel" / "locales" / "it" / "LC_MESSAGES";
  write_file(dir / "quervel.mo", "this is not a catalogue at all, only text");
  EXPECT_ANY_THROW(setup_locale("it"));
  // The failed load leaves the translator usable, still answering in English.
  EXPECT_EQ(_("Done."), "Done.");
}

TEST_F(SetupLocale, PlaceholdersAreReplacedLiterallyAndALostOneFallsBack) {
  std::filesystem::path dir = root_ / "quervel" / "locales" / "it" / "LC_MESSAGES";
  std::filesystem::create_directories(dir);
  write_file(dir / "quervel.po",
             "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
             "msgid \"Incorrect PIN. {tries} tries left.\"\nmsgstr \"PIN errato. {tries} tentativi (%s%n).\"\n\n"
             "msgid \"{a} of {b}\"\nmsgstr \"{b}: {a}\"\n\n"
             "msgid \"Hello {name}.\"\nmsgstr \"Ciao.\"\n");
  ASSERT_EQ(testing_support::run_process({"msgfmt", "-o", (dir / "quervel.mo").string(),
                                          (dir / "quervel.po").string()})
                .exit_status,
            0);
  setup_locale("it");
  EXPECT_EQ(_f("Incorrect PIN. {tries} tries left.", {{"tries", "02"}}), "PIN errato. 02 tentativi (%s%n).");
  // Values are put in during one pass and not searched again: {a} becomes the text "{b}", which
  // stays as it is though b has a value.
  EXPECT_EQ(_f("{a} of {b}", {{"a", "{b}"}, {"b", "x"}}), "x: {b}");
  // The translation "Ciao." has lost {name}, so the English text is used and the value still
  // reaches the user.
  EXPECT_EQ(_f("Hello {name}.", {{"name", "%s"}}), "Hello %s.");
  EXPECT_EQ(_f("Untranslated {n}", {{"n", "7"}}), "Untranslated 7");
}

TEST(Translator, IsTheIdentityBeforeSetup) {
  reset_translator_for_testing();
  EXPECT_EQ(_("Done."), "Done.");
  EXPECT_EQ(_(""), "");
}

}  // namespace
}  // namespace quervel
