// The path validator against a test PKI with live, closed and silent
// loopback servers: path building, caIssuers, OCSP, CRLs and soft-fail.
#include "pathval/pathval.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "log/log.h"
#include "support/revocation_rig.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using pathval::Cert;

// One rig serves the whole suite, and the tests change its routes. SetUp therefore puts the
// standard ones back before each test, so that a route broken by one test does not reach the next.
class PathvalRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new RevocationRig(); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override { rig_->serve_all(); }

  static Cert cert(const Issued& issued) { return Cert::from_der(issued.der); }
  // The servers that answer may be slow on a loaded machine; the silent one
  // has a test of its own.
  static pathval::Options fast() { return pathval::Options{}; }

  static RevocationRig* rig_;
};
RevocationRig* PathvalRig::rig_ = nullptr;

// How a validation ends: validate returns a path, throws a pathval::Error, or throws a
// RevokedError.
enum class Outcome { TRUSTED, NO_PATH, REVOKED };

struct Case {
  const char* name;
  std::function<const Issued&(RevocationRig&)> leaf;
  int embedded;  // 0: none, 1: the intermediate, 2: the stranger's own root
  std::function<void(RevocationRig&)> tweak;  // changes to the standard routes
  Outcome outcome;
  const char* text;  // part of the error text
};

TEST_F(PathvalRig, Cases) {
  auto none = [](RevocationRig&) {};
  // Answers 500 for the intermediate's OCSP responder, which leaves its CRL as the one source for
  // the leaf's status.
  auto no_ocsp = [](RevocationRig& r) {
    r.live.route("/ocsp/inter", [](const HttpRequest&) { return HttpReply{500, "text/plain", "down", ""}; });
  };
  const Case cases[] = {
      {"trusted chain", [](RevocationRig& r) -> const Issued& { return r.leaf; }, 1, none, Outcome::TRUSTED, ""},
      {"EC signer", [](RevocationRig& r) -> const Issued& { return r.leaf_ec; }, 1, none, Outcome::TRUSTED, ""},
      {"unknown root", [](RevocationRig& r) -> const Issued& { return r.stranger; }, 2, none, Outcome::NO_PATH,
       "CN=Unknown Root,O=Elsewhere,C=IT is not a trust anchor"},
      {"intermediate fetched by caIssuers", [](RevocationRig& r) -> const Issued& { return r.leaf; }, 0, none,
       Outcome::TRUSTED, ""},
      {"intermediate fetched as certs-only PKCS#7", [](RevocationRig& r) -> const Issued& { return r.leaf; }, 0,
       [](RevocationRig& r) { r.live.serve_file("/inter.der", r.inter_p7c); }, Outcome::TRUSTED, ""},
      {"unknown root, not embedded", [](RevocationRig& r) -> const Issued& { return r.stranger; }, 0, none,
       Outcome::NO_PATH, "no issuer found for CN=Stranger,C=IT"},
      {"caIssuers down", [](RevocationRig& r) -> const Issued& { return r.dead_leaf; }, 0, none, Outcome::NO_PATH,
       "no issuer found for CN=Offline Signer,C=IT"},
      {"caIssuers answers garbage", [](RevocationRig& r) -> const Issued& { return r.leaf; }, 0,
       [](RevocationRig& r) {
         // Status 200 with a body that is no certificate: the download succeeds, the decoding
         // fails, and the result has to be the same as a missing issuer.
         r.live.route("/inter.der", [](const HttpRequest&) { return HttpReply{200, "text/plain", "garbage", ""}; });
       },
       Outcome::NO_PATH, "no issuer found"},
      {"revoked by OCSP", [](RevocationRig& r) -> const Issued& { return r.revoked; }, 1, none, Outcome::REVOKED,
       "CN=Revoked Signer,C=IT has been revoked (key compromise)"},
      {"revoked by CRL with OCSP down", [](RevocationRig& r) -> const Issued& { return r.revoked; }, 1, no_ocsp,
       Outcome::REVOKED, "has been revoked"},
      {"OCSP signed by a stranger is not believed; the CRL decides",
       [](RevocationRig& r) -> const Issued& { return r.revoked; }, 1,
       [](RevocationRig& r) {
         // A "good" answer, signed by a key of another PKI.
         r.live.route("/ocsp/inter",
                      ocsp_responder(r.all_good_index(), r.inter.cert_pem, r.stranger.cert_pem, r.stranger.key_pem));
       },
       Outcome::REVOKED, "has been revoked"},
      {"delegated responder of the issuer is believed", [](RevocationRig& r) -> const Issued& { return r.revoked; }, 1,
       [&](RevocationRig& r) {
         // The index is the one in which the leaf is revoked, but the answer is signed with the
         // key of `responder`, not of the intermediate.
         r.live.route("/ocsp/inter", ocsp_responder(r.pki.index_of(r.inter), r.inter.cert_pem, r.responder.cert_pem,
                                                    r.responder.key_pem));
         // With the CRL gone, the revocation can only be known from the delegated answer;
         // otherwise a disbelieved answer would go unnoticed.
         r.live.route("/inter.crl", [](const HttpRequest&) { return HttpReply{404, "text/plain", "", ""}; });
       },
       Outcome::REVOKED, "has been revoked"},
      {"CRL of another issuer is not believed (soft-fail)", [](RevocationRig& r) -> const Issued& { return r.revoked; },
       1,
       [&](RevocationRig& r) {
         no_ocsp(r);
         // The root's CRL is genuine but says nothing about what the intermediate issued. With
         // OCSP down too, the leaf's status stays unknown, and unknown is let through even for
         // this revoked certificate.
         r.live.serve_file("/inter.crl", r.root_crl);
       },
       Outcome::TRUSTED, ""},
      {"CRL with a broken signature is not believed", [](RevocationRig& r) -> const Issued& { return r.revoked; }, 1,
       [&](RevocationRig& r) {
         no_ocsp(r);
         std::string crl = read_file(r.inter_crl);
         // The signature is the last field of a DER CRL, so one bit flipped five bytes from the
         // end spoils it and leaves the list itself readable.
         crl[crl.size() - 5] ^= 0x01;
         write_file(r.dir / "broken.crl", crl);
         r.live.serve_file("/inter.crl", r.dir / "broken.crl");
       },
       Outcome::TRUSTED, ""},
      {"every server down, chain embedded", [](RevocationRig& r) -> const Issued& { return r.dead_leaf; }, 1, none,
       Outcome::TRUSTED, ""},
      // CRLs are looked through for the one serial number: in PEM too, and
      // signed with RSA-PSS (whose parameters OpenSSL reads itself).
      {"revoked by a PEM CRL", [](RevocationRig& r) -> const Issued& { return r.revoked; }, 1,
       [&](RevocationRig& r) {
         no_ocsp(r);
         // The same CRL in another encoding, so the serial number has to be found behind the PEM
         // wrapping.
         openssl({"crl", "-in", r.inter_crl.string(), "-inform", "DER", "-out", (r.dir / "inter-crl.pem").string()});
         r.live.serve_file("/inter.crl", r.dir / "inter-crl.pem");
       },
       Outcome::REVOKED, "has been revoked"},
      {"revoked by a CRL signed with RSA-PSS", [](RevocationRig& r) -> const Issued& { return r.revoked; }, 1,
       [&](RevocationRig& r) {
         no_ocsp(r);
         fs::path pem = r.dir / "pss-crl.pem";
         // A new CRL from the intermediate's own CA database, where the leaf is already revoked,
         // signed with its key under PSS padding and a 32-byte salt.
         openssl({"ca", "-config", r.inter.ca_config.string(), "-cert", r.inter.cert_pem.string(), "-keyfile",
                  r.inter.key_pem.string(), "-gencrl", "-crldays", "30", "-md", "sha256", "-sigopt",
                  "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32", "-out", pem.string()});
         // Proves that openssl did use PSS; without this the row could pass on an ordinary RSA
         // signature.
         ASSERT_NE(openssl({"crl", "-in", pem.string(), "-noout", "-text"}).find("rsassaPss"), std::string::npos);
         r.live.serve_file("/inter.crl", pem);
       },
       Outcome::REVOKED, "has been revoked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous row's tweak; the new Context below likewise stops remembered answers and
    // failed servers from passing to the next row.
    rig_->serve_all();
    c.tweak(*rig_);
    pathval::Context context({cert(rig_->root)}, fast());
    std::vector<Cert> intermediates;
    // The embedded certificates are only candidates for the path, not anchors: the stranger's own
    // root, given here, still ends in "is not a trust anchor".
    if (c.embedded == 1) intermediates.push_back(cert(rig_->inter));
    if (c.embedded == 2) intermediates.push_back(cert(rig_->other_root));
    const Issued& leaf = c.leaf(*rig_);
    try {
      std::vector<Cert> path = pathval::validate(context, cert(leaf), intermediates);
      EXPECT_EQ(c.outcome, Outcome::TRUSTED);
      // Leaf first, anchor last. The trusted rows all go through the same intermediate, fetched or
      // embedded, so one length and one order fit them all.
      ASSERT_EQ(path.size(), 3u);
      EXPECT_EQ(path[0].der(), leaf.der);
      EXPECT_EQ(path[1].der(), rig_->inter.der);
      EXPECT_EQ(path[2].der(), rig_->root.der);
    } catch (const pathval::RevokedError& e) {
      // Caught ahead of pathval::Error, so a revoked certificate is not mistaken for a missing
      // path.
      EXPECT_EQ(c.outcome, Outcome::REVOKED) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    } catch (const pathval::Error& e) {
      EXPECT_EQ(c.outcome, Outcome::NO_PATH) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

HttpReply status_reply(int status) { return HttpReply{status, "text/plain", "", ""}; }

// A path that is validated although revocation could not be checked
// (soft-fail) says which certificate went unchecked and the most telling
// reason among what its sources gave.
TEST_F(PathvalRig, UncheckedRevocationIsToldWithItsReason) {
  // Makes a tweak for one path. The captures are by value because the route is called long after
  // this helper's arguments are gone.
  auto route = [](const std::string& path, int status) {
    return [=](RevocationRig& r) { r.live.route(path, [=](const HttpRequest&) { return status_reply(status); }); };
  };
  auto garbage = [](const std::string& path) {
    return [=](RevocationRig& r) {
      r.live.route(path, [](const HttpRequest&) { return HttpReply{200, "application/octet-stream", "garbage", ""}; });
    };
  };
  // Runs two tweaks in turn, so a row can break the OCSP and the CRL routes independently; nested,
  // it covers the intermediate's sources as well.
  auto both = [](std::function<void(RevocationRig&)> a, std::function<void(RevocationRig&)> b) {
    return [=](RevocationRig& r) {
      a(r);
      b(r);
    };
  };
  auto none = [](RevocationRig&) {};
  // Certificates of the intermediate whose services are elsewhere.
  CertOptions other_schemes = signer_options("/C=IT/CN=Directory Signer", "", KeyType::EC_P256);
  // Both addresses name a service, but under schemes the validator does not fetch, which must be
  // told apart from naming no service at all.
  other_schemes.ocsp_url = "ldap://ldap.example/cn=ocsp";
  other_schemes.crl_url = "file:///etc/ssl/inter.crl";
  Issued directory = rig_->pki.issue(rig_->inter, "directory", other_schemes);
  Issued sourceless =
      rig_->pki.issue(rig_->inter, "sourceless", signer_options("/C=IT/CN=No Services", "", KeyType::EC_P256));
  std::filesystem::path empty_index = rig_->dir / "empty.index";
  // An empty index makes the responder answer in proper form, correctly signed, that it does not
  // know the certificate.
  write_file(empty_index, "");

  // One arrangement of sources. Every row still validates; what differs is the list of unchecked
  // certificates, with position 0 for the leaf and 1 for the intermediate.
  struct Row {
    const char* name;
    const Issued* leaf;
    std::function<void(RevocationRig&)> tweak;
    std::vector<std::pair<std::size_t, pathval::Unchecked>> unchecked;  // position and reason
    const char* detail;                                                 // part of the first one's detail
  };
  using U = pathval::Unchecked;
  // When the two sources fail in different ways, one reason is reported: a bad signature, a
  // foreign signer, a stale CRL or garbage comes before an HTTP error. In the last row the leaf
  // has garbage from OCSP and 404 from the CRL and reports BAD_ANSWER, while the intermediate,
  // with 500 and 503, reports HTTP_ERROR.
  const Row rows[] = {
      {"every status given", &rig_->leaf, none, {}, ""},
      {"OCSP signed by an unrelated key, no CRL",
       &rig_->leaf,
       both(
           [](RevocationRig& r) {
             r.live.route("/ocsp/inter", ocsp_responder(r.all_good_index(), r.inter.cert_pem, r.stranger.cert_pem,
                                                        r.stranger.key_pem));
           },
           route("/inter.crl", 404)),
       {{0, U::FOREIGN_SIGNER}},
       "neither the issuer's nor its delegated responder's"},
      {"OCSP answer whose signature does not verify, no CRL",
       &rig_->leaf,
       both(
           [](RevocationRig& r) {
             // A real answer signed with the right key; only the signature bytes are damaged
             // afterwards, so the signer is recognised and the check of the signature is what
             // fails.
             auto answer = ocsp_responder(r.pki.index_of(r.inter), r.inter.cert_pem, r.inter.cert_pem, r.inter.key_pem);
             r.live.route("/ocsp/inter", [=, &r](const HttpRequest& request) {
               // The response ends with the signer's certificate, after its
               // own signature (RSA, 256 bytes) and the headers of the set.
               HttpReply reply = answer(request);
               // Two DER headers of 4 bytes each stand between the signature and the certificate,
               // so 20 bytes before the certificate is 12 bytes before the signature's end, well
               // inside its 256. An answer that does not end with the certificate passes
               // unchanged.
               if (reply.body.ends_with(r.inter.der)) reply.body[reply.body.size() - r.inter.der.size() - 20] ^= 0x01;
               return reply;
             });
           },
           route("/inter.crl", 404)),
       {{0, U::BAD_SIGNATURE}},
       "the OCSP response's signature does not verify"},
      {"CRL with a broken signature, OCSP 500",
       &rig_->leaf,
       both(route("/ocsp/inter", 500),
            [](RevocationRig& r) {
              std::string crl = read_file(r.inter_crl);
              crl[crl.size() - 5] ^= 0x01;
              write_file(r.dir / "broken.crl", crl);
              r.live.serve_file("/inter.crl", r.dir / "broken.crl");
            }),
       {{0, U::BAD_SIGNATURE}},
       "the CRL's signature does not verify"},
      {"stale CRL, OCSP 500",
       &rig_->leaf,
       both(route("/ocsp/inter", 500), [](RevocationRig& r) { r.live.serve_file("/inter.crl", r.stale_inter_crl()); }),
       {{0, U::NOT_CURRENT}},
       "the CRL is not current"},
      {"CRL of another issuer, OCSP 500",
       &rig_->leaf,
       both(route("/ocsp/inter", 500), [](RevocationRig& r) { r.live.serve_file("/inter.crl", r.root_crl); }),
       {{0, U::NOT_COVERED}},
       "a CRL of another issuer"},
      {"responder that does not know the certificate, no CRL",
       &rig_->leaf,
       both(
           [&](RevocationRig& r) {
             r.live.route("/ocsp/inter",
                          ocsp_responder(empty_index, r.inter.cert_pem, r.inter.cert_pem, r.inter.key_pem));
           },
           route("/inter.crl", 404)),
       {{0, U::UNKNOWN_CERT}},
       "the responder does not know the certificate"},
      {"garbage from both",
       &rig_->leaf,
       both(garbage("/ocsp/inter"), garbage("/inter.crl")),
       {{0, U::BAD_ANSWER}},
       "not an OCSP response; CRL http://"},
      {"HTTP 500 from both",
       &rig_->leaf,
       both(route("/ocsp/inter", 500), route("/inter.crl", 500)),
       {{0, U::HTTP_ERROR}},
       "HTTP status 500"},
      {"servers silent", &rig_->silent_leaf, none, {{0, U::TIMEOUT}}, "timed out"},
      {"servers down", &rig_->dead_leaf, none, {{0, U::UNREACHABLE}}, "OCSP http://127.0.0.1:"},
      {"services only at ldap:// and file://",
       &directory,
       none,
       {{0, U::NO_HTTP_SOURCE}},
       "only at addresses other than http or https"},
      {"no services named", &sourceless, none, {{0, U::NO_SOURCE}}, "names no OCSP responder"},
      {"the intermediate's services fail",
       &rig_->leaf,
       both(route("/ocsp/root", 500), route("/root.crl", 503)),
       {{1, U::HTTP_ERROR}},
       "HTTP status 503"},
      {"both fail, each its own way",
       &rig_->leaf,
       both(both(garbage("/ocsp/inter"), route("/inter.crl", 404)),
            both(route("/ocsp/root", 500), route("/root.crl", 503))),
       {{0, U::BAD_ANSWER}, {1, U::HTTP_ERROR}},
       "not an OCSP response"},
  };
  for (const Row& c : rows) {
    SCOPED_TRACE(c.name);
    rig_->serve_all();
    c.tweak(*rig_);
    // Short for the silent servers; the default for the others, which run openssl.
    pathval::Options o = fast();
    // The silent servers cost a full time-out, and the reason is the same whatever its length, so
    // half a second is enough.
    if (c.leaf == &rig_->silent_leaf) o.timeout = std::chrono::milliseconds(500);
    pathval::Context context({cert(rig_->root)}, o);
    // Starts with an entry that no row expects, to show that validate empties the list before
    // filling it; the row with no failures would otherwise return one entry.
    std::vector<pathval::UncheckedRevocation> unchecked{{cert(rig_->root), 7, U::NO_SOURCE, "left over"}};
    std::vector<Cert> path;
    ASSERT_NO_THROW(path = pathval::validate(context, cert(*c.leaf), {cert(rig_->inter)}, &unchecked));
    ASSERT_EQ(unchecked.size(), c.unchecked.size());
    for (std::size_t i = 0; i < unchecked.size(); ++i) {
      EXPECT_EQ(unchecked[i].position, c.unchecked[i].first);
      // The position is an index into the returned path, so the entry and the path must name the
      // same certificate there.
      EXPECT_EQ(unchecked[i].cert.der(), path[c.unchecked[i].first].der());
      EXPECT_STREQ(pathval::to_string(unchecked[i].reason), pathval::to_string(c.unchecked[i].second))
          << unchecked[i].detail;
    }
    if (!unchecked.empty()) {
      EXPECT_NE(unchecked[0].detail.find(c.detail), std::string::npos) << unchecked[0].detail;
    }
  }
}

// A server that failed is not asked again within a validation context, and
// what its failure was is still told.
TEST_F(PathvalRig, AFailureKeepsItsReasonWhenNotAskedAgain) {
  // The intermediate's status from its CRL, served at once.
  rig_->live.route("/ocsp/root", [](const HttpRequest&) { return status_reply(500); });
  pathval::Options o;
  // Above the 300 ms limit of the second round, so that waiting again for the silent servers would
  // be noticed.
  o.timeout = std::chrono::milliseconds(400);
  pathval::Context context({cert(rig_->root)}, o);
  // The first round meets each failure, the second has to answer from what the context remembers;
  // both leaves share the one context.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (auto [leaf, reason] : {std::pair{&rig_->dead_leaf, pathval::Unchecked::UNREACHABLE},
                                std::pair{&rig_->silent_leaf, pathval::Unchecked::TIMEOUT}}) {
      std::vector<pathval::UncheckedRevocation> unchecked;
      auto start = std::chrono::steady_clock::now();
      pathval::validate(context, cert(*leaf), {cert(rig_->inter)}, &unchecked);
      if (round == 1) {  // from what the context kept
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
      }
      // One entry: the intermediate was checked through its CRL, although its responder answers
      // 500.
      ASSERT_EQ(unchecked.size(), 1u);
      EXPECT_EQ(unchecked[0].position, 0u);
      EXPECT_EQ(unchecked[0].reason, reason) << unchecked[0].detail;
      if (round == 1) {
        EXPECT_NE(unchecked[0].detail.find("it failed before ("), std::string::npos) << unchecked[0].detail;
      }
    }
  }
}

TEST_F(PathvalRig, RevocationIsCheckedForTheLeafAndTheIntermediate) {
  pathval::Context context({cert(rig_->root)}, fast());
  pathval::validate(context, cert(rig_->leaf), {cert(rig_->inter)});
  EXPECT_EQ(rig_->live.hits("/ocsp/inter"), 1);
  EXPECT_EQ(rig_->live.hits("/ocsp/root"), 1);
  // The CRLs were asked at the same time; once OCSP answered they were no
  // longer needed, whether they had come or not.
  int fetches = context.fetches();
  // Two certificates with two sources each: 2 * 2 = 4, the number of requests made and not of
  // answers used.
  EXPECT_EQ(fetches, 4);

  // A second validation in the same context asks nothing again.
  pathval::validate(context, cert(rig_->leaf), {cert(rig_->inter)});
  EXPECT_EQ(rig_->live.hits("/ocsp/inter"), 1);
  EXPECT_EQ(context.fetches(), fetches);
}

TEST_F(PathvalRig, RevocationOffAndFetchingOff) {
  pathval::Options off = fast();
  off.check_revocation = false;
  pathval::Context no_revocation({cert(rig_->root)}, off);
  std::vector<pathval::UncheckedRevocation> unchecked;
  // The certificate is revoked, and that it passes shows the status was not consulted at all.
  EXPECT_NO_THROW(pathval::validate(no_revocation, cert(rig_->revoked), {cert(rig_->inter)}, &unchecked));
  EXPECT_TRUE(unchecked.empty());  // not asked, so nothing missing

  pathval::Options offline = fast();
  offline.allow_fetching = false;
  pathval::Context no_fetch({cert(rig_->root)}, offline);
  EXPECT_NO_THROW(pathval::validate(no_fetch, cert(rig_->revoked), {cert(rig_->inter)}, &unchecked));  // soft-fail
  // The leaf and the intermediate. Their services were left alone because of the option, which has
  // a reason of its own, apart from time-outs and unreachable servers.
  ASSERT_EQ(unchecked.size(), 2u);
  for (const auto& u : unchecked) EXPECT_EQ(u.reason, pathval::Unchecked::NOT_FETCHED);
  // With no intermediate given and no download allowed, the path ends at the leaf. Unlike a
  // missing revocation status, that is an error.
  EXPECT_THROW(pathval::validate(no_fetch, cert(rig_->leaf), {}), pathval::Error);      // no caIssuers
  EXPECT_EQ(no_fetch.fetches(), 0);
}

TEST_F(PathvalRig, FetchCapBoundsTheWork) {
  pathval::Options capped = fast();
  // caIssuers downloads and revocation requests draw on the same allowance.
  capped.max_fetches = 1;
  pathval::Context context({cert(rig_->root)}, capped);
  // The one fetch brings the intermediate; revocation then cannot be asked (soft-fail).
  std::vector<pathval::UncheckedRevocation> unchecked;
  // Path building comes first, so it gets the one fetch, and the revoked leaf passes because its
  // status can no longer be asked for.
  EXPECT_NO_THROW(pathval::validate(context, cert(rig_->revoked), {}, &unchecked));
  ASSERT_EQ(unchecked.size(), 2u);
  EXPECT_EQ(unchecked[0].position, 0u);
  EXPECT_EQ(unchecked[1].position, 1u);
  for (const auto& u : unchecked) EXPECT_EQ(u.reason, pathval::Unchecked::FETCH_LIMIT);
  EXPECT_EQ(context.fetches(), 1);
  EXPECT_EQ(rig_->live.hits("/ocsp/inter") + rig_->live.hits("/inter.crl"), 0);
}

TEST_F(PathvalRig, SilentResponderTimeOutIsHonoured) {
  pathval::Options o;
  o.timeout = std::chrono::milliseconds(400);
  pathval::Context context({cert(rig_->root)}, o);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(pathval::validate(context, cert(rig_->silent_leaf), {cert(rig_->inter)}));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the server was really waited for, with 50 ms allowed for the clock;
  // the upper one that the wait was given up, with room for a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(350));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

// Certificates of the rig's intermediate whose OCSP responder and CRL
// distribution point are each a server of their own that never answers.
struct SilentSigners {
  // Each certificate gets two servers, so that a failure remembered for one server cannot spare
  // another certificate its wait. For 6 certificates that makes 12.
  SilentSigners(RevocationRig& rig, int count) {
    for (int i = 0; i < count; ++i) {
      servers.push_back(std::make_unique<LoopbackServer>());
      servers.push_back(std::make_unique<LoopbackServer>());
      CertOptions o = signer_options("/C=IT/CN=Silent " + std::to_string(i), "", KeyType::EC_P256);
      o.ocsp_url = servers[servers.size() - 2]->url("/ocsp");
      o.crl_url = servers.back()->url("/crl");
      signers.push_back(rig.pki.issue(rig.inter, "silent" + std::to_string(i), o));
    }
    for (auto& s : servers) s->set_silent(true);
  }
  // Kept with the certificates because the ports must stay open: a closed port refuses at once,
  // which would be an unreachable server and no time-out.
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  std::vector<Issued> signers;
};

TEST_F(PathvalRig, OcspAndCrlAreAskedSideBySide) {
  // One certificate, its two sources silent on two servers: one time-out,
  // not one after the other.
  SilentSigners silent(*rig_, 1);
  // The intermediate's status from its CRL, served at once (an OCSP answer
  // takes a run of openssl, slow on a loaded machine).
  rig_->live.route("/ocsp/root", [](const HttpRequest&) { return HttpReply{500, "text/plain", "down", ""}; });
  pathval::Options o;
  o.timeout = std::chrono::milliseconds(1000);
  pathval::Context context({cert(rig_->root)}, o);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(pathval::validate(context, cert(silent.signers[0]), {cert(rig_->inter)}));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  // Asked one after the other, the two silent servers would take 2 * 1000 ms, which is over this
  // bound.
  EXPECT_LT(elapsed, std::chrono::milliseconds(1800));
  // Two for the leaf and two for the intermediate; requests that fail count too.
  EXPECT_EQ(context.fetches(), 4);
}

TEST_F(PathvalRig, OneDeadlineForAllTheFetchesOfAValidation) {
  // Six signatures whose revocation servers never answer: the first two
  // wait a whole time-out, the third what is left of the deadline, the
  // others nothing; every one stays trusted (soft-fail), and the debug log
  // says which checks could not be made.
  SilentSigners silent(*rig_, 6);
  rig_->live.route("/ocsp/root", [](const HttpRequest&) { return HttpReply{500, "text/plain", "down", ""}; });
  pathval::Options o;
  o.timeout = std::chrono::milliseconds(1000);
  // Two whole time-outs and a half: 1000 + 1000 + 500, after which the remaining three signatures
  // have no time left.
  o.deadline = std::chrono::milliseconds(2500);
  pathval::Context context({cert(rig_->root)}, o);
  qlog::configure_debug();
  // The debug log goes to stderr, so that is what is captured; the checks on its text have to wait
  // until the capture has ended.
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  // The six share one context, since the deadline runs across its validations: a new context for
  // each signature would start the time again.
  for (const Issued& signer : silent.signers) {
    std::vector<pathval::UncheckedRevocation> unchecked;
    EXPECT_NO_THROW(pathval::validate(context, cert(signer), {cert(rig_->inter)}, &unchecked)) << signer.name;
    // Its own request's time or the validation's: a time-out either way.
    ASSERT_EQ(unchecked.size(), 1u) << signer.name;
    EXPECT_EQ(unchecked[0].reason, pathval::Unchecked::TIMEOUT) << unchecked[0].detail;
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_GE(elapsed, std::chrono::milliseconds(2400));
  EXPECT_LT(elapsed, std::chrono::milliseconds(5000));  // 6 s one after the other
  for (int i = 0; i < 6; ++i) {
    std::string line = "The revocation of CN=Silent " + std::to_string(i) + ",C=IT could not be checked: ";
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Both ways of running out of time appear: the context's 2500 ms for the later signatures, and
  // the request's own limit for the earlier ones.
  EXPECT_NE(log.find("/ocsp: the time for fetches (2500 ms) was up; CRL http://"), std::string::npos) << log;
  EXPECT_NE(log.find("/crl: Operation timed out after"), std::string::npos) << log;
  // The intermediate's CRL came at once, so its check was made.
  const std::string inter = "The revocation of CN=Quervel Test Signing CA,O=Quervel Test,C=IT ";
  EXPECT_EQ(log.find(inter + "could not be checked"), std::string::npos) << log;
  EXPECT_NE(log.find(inter + "was checked: good, says CRL http://"), std::string::npos) << log;
}

TEST_F(PathvalRig, AnchorsDecodedOnDemand) {
  pathval::Options o = fast();
  o.check_revocation = false;
  // Among many anchors (and some that do not decode), the right one is found
  // by its subject; the others are never decoded.
  std::string cut = rig_->other_root.der.substr(0, rig_->other_root.der.size() - 1);
  // The two that do not decode stand first and the root goes in last, so a search that gave up on
  // a bad anchor would not reach it.
  std::vector<Cert> anchors{Cert::deferred("not a certificate"), Cert::deferred(cut)};
  for (int i = 0; i < 50; ++i) anchors.push_back(Cert::deferred(rig_->responder.der));
  anchors.push_back(Cert::deferred(rig_->root.der));
  pathval::Context context(anchors, o);
  std::vector<Cert> path = pathval::validate(context, cert(rig_->leaf), {cert(rig_->inter)});
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(path[2].der(), rig_->root.der);
  EXPECT_EQ(anchors[0].get(), nullptr);
  // The stranger's own root is present only in the cut form, so it cannot serve as an anchor.
  EXPECT_THROW(pathval::validate(context, cert(rig_->stranger), {}), pathval::Error);
}

TEST_F(PathvalRig, AnchorMayBeAnIntermediate) {
  pathval::Options o = fast();
  o.check_revocation = false;
  pathval::Context context({cert(rig_->inter)}, o);
  // The path stops at the anchor, so the root is neither needed nor added, and there are two
  // certificates instead of three.
  std::vector<Cert> path = pathval::validate(context, cert(rig_->leaf), {});
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[1].der(), rig_->inter.der);
}

}  // namespace
