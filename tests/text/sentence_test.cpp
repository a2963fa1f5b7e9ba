#include "text/sentence.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using text::Sentence;

// A small catalogue; texts it lacks come back as they are.
std::string catalogue(std::string_view english) {
  static const std::map<std::string, std::string, std::less<>> kTexts = {
      {"Cannot read {file}: it is {what}.", "Impossibile leggere {file}: è {what}."},
      {"a folder", "una cartella"},
      // A translation that lost a placeholder.
      {"Cannot write {file}", "Impossibile scrivere"},
  };
  auto it = kTexts.find(english);
  return it == kTexts.end() ? std::string(english) : it->second;
}

TEST(Sentence, SaysItsPatternAndPhrasesInTheCataloguesWords) {
  struct Case {
    Sentence sentence;
    std::string english;
    std::string translated;
  } cases[] = {
      {Sentence("Cannot read {file}: it is {what}.", {{"file", "/a/b"}, {"what", "a folder", true}}),
       "Cannot read /a/b: it is a folder.", "Impossibile leggere /a/b: è una cartella."},
      // A value that is not a phrase is shown as it is, even when the
      // catalogue has it.
      {Sentence("Cannot read {file}: it is {what}.", {{"file", "a folder"}, {"what", "a folder", true}}),
       "Cannot read a folder: it is a folder.", "Impossibile leggere a folder: è una cartella."},
      // A value is never read for placeholders.
      {Sentence("Cannot read {file}: it is {what}.", {{"file", "{what}"}, {"what", "x"}}),
       "Cannot read {what}: it is x.", "Impossibile leggere {what}: è x."},
      {Sentence("Cannot write {file}", {{"file", "/c"}}), "Cannot write /c", "Cannot write /c"},
      {Sentence("Not in the catalogue {n}.", {{"n", "7"}}), "Not in the catalogue 7.", "Not in the catalogue 7."},
      {Sentence("{a}{b} {a}", {{"a", "1"}, {"b", "2"}}), "12 1", "12 1"},
      {Sentence("{unknown} {", {}), "{unknown} {", "{unknown} {"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.english);
    EXPECT_EQ(c.sentence.english(), c.english);
    EXPECT_EQ(c.sentence.say(catalogue), c.translated);
  }
  EXPECT_TRUE(Sentence().empty());
  EXPECT_EQ(Sentence().english(), "");
}

}  // namespace
