// The rows of the Tokens page for snapshots of the card map, without a
// window: empty pages, reader lines, login rows and token cards.
#include <gtest/gtest.h>

#include "quervel/i18n.h"
#include "quervel/ui/tab_tokens_rows.h"
#include "support/test_certs.h"

namespace {

using namespace quervel::ui;
using quervel::CertificateList;
using quervel::TokenPtr;

// A token object that stands for its identity only: the rows read the snapshot.
TokenPtr token_object(const std::string& label) {
  p11::TokenInfo info;
  info.label.assign(label.begin(), label.end());
  // Counts up across calls, starting at 1, so tokens with equal labels still have different slots.
  static ck_slot_id_t slot = 0;
  return std::make_shared<quervel::Token>(p11::Token(nullptr, ++slot, info), "", nullptr);
}

// A hint of nullopt and an empty one are different inputs here, yet both must come out as "PIN
// required". The two PIN commands are switched on although a login row has no place for them.
TokenSnapshot needs_login(const TokenPtr& t, std::string label, std::optional<std::string> hint) {
  TokenSnapshot s;
  s.token = t;
  s.label = std::move(label);
  s.needs_login = true;
  s.unlock_hint = std::move(hint);
  s.supports_unlock = s.supports_change_pin = true;
  return s;
}

// The needs_login flag keeps its default, so the certificates are what makes this token a card.
// The fixed label "CNS" appears in no expected row.
TokenSnapshot with_certs(const TokenPtr& t, CertificateList certs, bool unlock, bool change) {
  TokenSnapshot s;
  s.token = t;
  s.label = "CNS";
  s.certs = std::move(certs);
  s.supports_unlock = unlock;
  s.supports_change_pin = change;
  return s;
}

// Neither a login nor certificates: the kind of token that must leave no row behind.
TokenSnapshot without_certs(const TokenPtr& t) {
  TokenSnapshot s;
  s.token = t;
  s.label = "empty";
  return s;
}

// The key and the reader name are separate on purpose: "R1: 3B" must reach the token card's row,
// while the reader line shows "R1" followed by the module's name.
CardSnapshot card(std::string key, std::string reader, std::vector<TokenSnapshot> tokens) {
  return CardSnapshot{std::move(key), std::move(reader), "Tesvane PKCS#11 test module - v2.6", std::move(tokens)};
}

// The busy flag sets both the button's text and its state. The hint stays an argument because
// being busy does not settle it: a PAN such as "123456789012" stays, while a missing hint turns
// into "Unlocking...".
LoginRow login(const TokenPtr& t, std::string label, std::string hint, bool busy) {
  return LoginRow{t, std::move(label), std::move(hint), busy ? "Unlocking..." : "Unlock", busy};
}

TEST(TokenListRows, EveryKindOfCardAndToken) {
  testing_support::TestCerts pki;
  CertificateList two = {pki.qualified("a", "Signer A", "firma"), pki.qualified("b", "Signer B", "auth")};
  CertificateList one = {pki.qualified("c", "Signer C", "firma C")};
  // The token cie2 has an empty label, for the fallback to the name "CIE".
  TokenPtr cie = token_object("CIE"), cie2 = token_object(""), cns = token_object("CNS"),
           other = token_object("other"), plain = token_object("plain");
  // What a reader line adds after the name of a reader whose card is known. Readers that do not
  // answer have no card snapshot, so their lines are the bare name, as in "R8".
  const std::string info = " - Tesvane PKCS#11 test module - v2.6";

  struct Case {
    std::string name;
    // In order: the known cards, whether a card is still pending, the readers that do not answer,
    // and whether the module is stuck. Most cases leave out the last one and rely on its default.
    ListSnapshot snapshot;
    // Plain pointers that own nothing; the tokens declared above keep the objects alive for the
    // whole loop.
    std::set<const quervel::Token*> busy;
    // With no card known, a stuck module wins over a pending card, which wins over one that does
    // not answer, and NO_TOKENS is what remains. One known card is enough for NONE, whatever else
    // is going on.
    EmptyPage empty;
    // Expected in display order, and empty whenever an empty page is shown, even if "R9" does not
    // answer. In the last case R1 gives its reader line and one token card, as its plain token is
    // left out; R2 gives a reader line, a login row and a token card marked busy.
    std::vector<TokenListRow> rows;
  } cases[] = {
      {"nothing known, one card pending", {{}, true, {}}, {}, EmptyPage::CONNECTING, {}},
      {"nothing known, nothing pending", {{}, false, {}}, {}, EmptyPage::NO_TOKENS, {}},
      {"nothing known, a card that does not answer", {{}, false, {"R9"}}, {}, EmptyPage::NOT_ANSWERING, {}},
      {"nothing known, one card pending and one that does not answer: it is still being read",
       {{}, true, {"R9"}},
       {},
       EmptyPage::CONNECTING,
       {}},
      {"a card known, another that does not answer: after the known ones",
       {{card("R1: 3B", "R1", {})}, false, {"R8", "R9"}},
       {},
       EmptyPage::NONE,
       {ReaderLine{"R1" + info}, NoTokensLine{"  (No tokens found)"}, ReaderLine{"R8"},
        NoTokensLine{"  (The card does not answer)"}, ReaderLine{"R9"}, NoTokensLine{"  (The card does not answer)"}}},
      {"nothing known while the module is stuck: that, before a card being read or not answering",
       {{}, true, {"R9"}, true},
       {},
       EmptyPage::MODULE_STUCK,
       {}},
      {"nothing known, nothing left while the module is stuck", {{}, false, {}, true}, {}, EmptyPage::MODULE_STUCK, {}},
      {"a card known while the module is stuck: one that does not answer says to restart",
       {{card("R1: 3B", "R1", {})}, false, {"R9"}, true},
       {},
       EmptyPage::NONE,
       {ReaderLine{"R1" + info}, NoTokensLine{"  (No tokens found)"}, ReaderLine{"R9"},
        NoTokensLine{"  (Its module does not answer: restart Quervel to use the card)"}}},
      {"a card known while another is pending: only the known one",
       {{card("R1: 3B", "R1", {})}, true, {}},
       {},
       EmptyPage::NONE,
       {ReaderLine{"R1" + info}, NoTokensLine{"  (No tokens found)"}}},
      {"identity card without label, without hint",
       {{card("R1: 3B", "R1", {needs_login(cie2, "", std::nullopt)})}, false, {}},
       {},
       EmptyPage::NONE,
       {ReaderLine{"R1" + info}, login(cie2, "CIE", "PIN required", false)}},
      {"identity card with a PAN, busy: the PAN stays, the button waits",
       {{card("R1: 3B", "R1", {needs_login(cie, "CIE", "123456789012")})}, false, {}},
       {cie.get()},
       EmptyPage::NONE,
       {ReaderLine{"R1" + info}, login(cie, "CIE", "123456789012", true)}},
      {"identity card without PAN or error, busy",
       {{card("R1: 3B", "R1", {needs_login(cie, "CIE", std::nullopt)})}, false, {}},
       {cie.get()},
       EmptyPage::NONE,
       {ReaderLine{"R1" + info}, login(cie, "CIE", "Unlocking...", true)}},
      {"a failed detection's text is the hint, an empty hint is none",
       {{card("R1: 3B", "R1", {needs_login(cie, "CIE", "Incorrect PIN."), needs_login(cie2, "CIE", "")})}, false, {}},
       {},
       EmptyPage::NONE,
       {ReaderLine{"R1" + info}, login(cie, "CIE", "Incorrect PIN.", false),
        login(cie2, "CIE", "PIN required", false)}},
      {"tokens without certificates that need no login make no row",
       {{card("R1: 3B", "R1", {without_certs(plain), without_certs(other)})}, false, {}},
       {},
       EmptyPage::NONE,
       {ReaderLine{"R1" + info}}},
      {"token cards carry their card's key, their PIN commands and the busy mark",
       {{card("R1: 3B", "R1", {with_certs(cns, two, true, true), without_certs(plain)}),
         card("R2: 3B 8F", "R2", {needs_login(cie, "CIE", std::nullopt), with_certs(other, one, false, false)})},
        false,
        {}},
       {other.get()},
       EmptyPage::NONE,
       {ReaderLine{"R1" + info}, TokenCardRow{cns, "R1: 3B", two, true, true, false}, ReaderLine{"R2" + info},
        login(cie, "CIE", "PIN required", false), TokenCardRow{other, "R2: 3B 8F", one, false, false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenListModel m = token_list_rows(c.snapshot, c.busy);
    EXPECT_EQ(m.empty, c.empty);
    EXPECT_EQ(m.rows, c.rows);
  }
}

// The snapshot has one card that needs a login, one without tokens and one reader that does not
// answer, so each gives a reader line followed by a text to check: the odd rows 1, 3 and 5.
TEST(TokenListRows, TextsFollowTheCatalogueButTheCardNameDoesNot) {
  TokenPtr cie = token_object("");
  ListSnapshot s{{card("R1: 3B", "R1", {needs_login(cie, "", std::nullopt)}), card("R2: 3B", "R2", {})}, false, {"R3"}};
  quervel::setup_locale("it");
  TokenListModel m = token_list_rows(s, {});
  // The rows already hold finished texts, so the locale can go back before the checks. Done here,
  // it is also reset when the fatal check below ends the test early.
  quervel::reset_translator_for_testing();
  ASSERT_EQ(m.rows.size(), 6u);
  // std::get throws if the row is of another kind, so the order of the rows is checked along with
  // their texts.
  const auto& row = std::get<LoginRow>(m.rows[1]);
  // The fallback name for an empty label, the same under the Italian locale as in the English
  // cases above.
  EXPECT_EQ(row.label, "CIE");
  EXPECT_EQ(row.hint, "PIN richiesto");
  EXPECT_EQ(row.button, "Sblocca");
  EXPECT_EQ(std::get<NoTokensLine>(m.rows[3]).text, "  (Nessun token trovato)");
  EXPECT_EQ(std::get<NoTokensLine>(m.rows[5]).text, "  (La carta non risponde)");
}

}  // namespace
