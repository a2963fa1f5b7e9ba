// The .p7m layer walk on crafted envelopes: how deep it goes and where it
// stops.
#include <gtest/gtest.h>

#include "quervel/signer/validate.h"
#include "support/ber.h"

namespace {

using namespace testing_support::ber;
using namespace quervel::signer;

// `depth` envelopes inside each other, each with one signer whose
// certificate is missing.
std::string nested(int depth) {
  std::string data = "the content";
  for (int i = 0; i < depth; ++i) data = signed_data(encap_data(data), signer_info());
  return data;
}

ValidationResult walk(const std::string& data) {
  pdfsig::MemorySource src(data);
  pathval::Options offline;
  offline.allow_fetching = false;
  pathval::Context context({}, offline);
  ValidationResult result;
  result.all_valid = true;
  validate_p7m_layers(src, context, result);
  return result;
}

TEST(P7mLayers, EverySignerOfEveryLayerInOrder) {
  ValidationResult result = walk(nested(4));
  EXPECT_FALSE(result.error);
  ASSERT_EQ(result.signatures.size(), 4u);
  EXPECT_EQ(result.signatures[0].field_name, "Signer #1");
  EXPECT_EQ(result.signatures[3].field_name, "[4] Signer #1");
  for (const SignatureResult& s : result.signatures) {
    EXPECT_FALSE(s.intact || s.valid || s.trusted || s.bottom_line);
    EXPECT_EQ(s.summary, "");
    EXPECT_EQ(s.coverage, "ENTIRE_FILE");
  }
  EXPECT_FALSE(result.all_valid);
}

TEST(P7mLayers, TooManyLayersIsAnErrorNotASilentStop) {
  ValidationResult result = walk(nested(40));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "Failed to parse P7M (layer 33): too many envelopes inside each other");
  EXPECT_EQ(result.signatures.size(), 32u);
  EXPECT_FALSE(result.all_valid);
}

TEST(P7mLayers, InnerContentThatIsNoSignedEnvelopeEndsTheWalk) {
  std::string data_info = seq(oid_data() + tlv(0xA0, tlv(0x04, "x")));
  struct Case {
    const char* name;
    std::string inner;
  } cases[] = {
      {"a ContentInfo of type data", data_info},
      {"not a ContentInfo", "plain text"},
      {"signed data without signers", signed_data(encap_data("x"), "")},
      {"signed data cut short", nested(1).substr(0, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationResult result = walk(signed_data(encap_data(c.inner), signer_info()));
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.signatures.size(), 1u);
  }
}

}  // namespace
