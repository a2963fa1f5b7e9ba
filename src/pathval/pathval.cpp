#include "pathval/pathval.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "crypto/crypto.h"
#include "der/der.h"
#include "http/http.h"
#include "log/log.h"
#include "pathval/crl.h"
#include "text/ascii.h"

namespace pathval {
namespace {

using StorePtr = crypto::Owned<X509_STORE>;
using StoreCtxPtr = crypto::Owned<X509_STORE_CTX>;
using OcspRequestPtr = crypto::Owned<OCSP_REQUEST>;
using OcspResponsePtr = crypto::Owned<OCSP_RESPONSE>;
using OcspBasicPtr = crypto::Owned<OCSP_BASICRESP>;
using OcspIdPtr = crypto::Owned<OCSP_CERTID>;
using Pkcs7Ptr = crypto::Owned<PKCS7>;
using BioPtr = crypto::Owned<BIO>;
using StackPtr = crypto::Owned<STACK_OF(X509)>;  // the Certs own the certificates

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

StackPtr make_stack(const std::vector<Cert>& certs) {
  StackPtr stack(sk_X509_new_null());
  if (!stack) throw Error("out of memory");
  for (const Cert& c : certs) {
    if (!sk_X509_push(stack.get(), c.get())) throw Error("out of memory");
  }
  return stack;
}

bool same_cert(const Cert& a, const Cert& b) { return X509_cmp(a.get(), b.get()) == 0; }

// A new reference to a certificate owned elsewhere.
Cert share(X509* x) {
  X509_up_ref(x);
  return Cert(x);
}

// The URIs of one kind of access description in the authority information access.
std::vector<std::string> access_uris(X509* cert, int method_nid) {
  std::vector<std::string> out;
  crypto::Owned<AUTHORITY_INFO_ACCESS> info(
      static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)));
  if (!info) return out;
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(info.get()); ++i) {
    ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(info.get(), i);
    if (OBJ_obj2nid(ad->method) != method_nid || ad->location->type != GEN_URI) continue;
    ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
    out.emplace_back(reinterpret_cast<const char*>(uri->data), static_cast<std::size_t>(uri->length));
  }
  return out;
}

std::vector<std::string> crl_uris(X509* cert) {
  std::vector<std::string> out;
  crypto::Owned<CRL_DIST_POINTS> points(
      static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  if (!points) return out;
  for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(points.get(), i);
    // Points limited to some reasons, or naming another CRL issuer, are not a
    // complete answer for this certificate.
    if (!dp->distpoint || dp->distpoint->type != 0 || dp->reasons || dp->CRLissuer) continue;
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
      GENERAL_NAME* name = sk_GENERAL_NAME_value(names, k);
      if (name->type != GEN_URI) continue;
      ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      out.emplace_back(reinterpret_cast<const char*>(uri->data), static_cast<std::size_t>(uri->length));
    }
  }
  return out;
}

std::string openssl_reason(int verify_error) { return X509_verify_cert_error_string(verify_error); }

// The certificates of a caIssuers answer: one DER or PEM certificate, or a
// certs-only PKCS#7 (DER or PEM).
std::vector<Cert> parse_issuer_answer(const std::string& body) {
  std::vector<Cert> out;
  constexpr int max_certs = 16;
  if (body.rfind("-----BEGIN", 0) == 0) {
    BioPtr bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())));
    if (body.find("PKCS7") != std::string::npos) {
      Pkcs7Ptr p7(PEM_read_bio_PKCS7(bio.get(), nullptr, nullptr, nullptr));
      if (p7 && PKCS7_type_is_signed(p7.get()) && p7->d.sign && p7->d.sign->cert) {
        for (int i = 0; i < sk_X509_num(p7->d.sign->cert) && i < max_certs; ++i) {
          out.push_back(share(sk_X509_value(p7->d.sign->cert, i)));
        }
      }
    } else {
      while (out.size() < max_certs) {
        X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!c) break;
        out.emplace_back(c);
      }
    }
    ERR_clear_error();
    return out;
  }
  try {
    out.push_back(Cert::from_der(body));
    return out;
  } catch (const Error&) {
  }
  const unsigned char* p = bytes(body);
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(body.size())));
  if (p7 && PKCS7_type_is_signed(p7.get()) && p7->d.sign && p7->d.sign->cert) {
    for (int i = 0; i < sk_X509_num(p7->d.sign->cert) && i < max_certs; ++i) {
      out.push_back(share(sk_X509_value(p7->d.sign->cert, i)));
    }
  }
  ERR_clear_error();
  return out;
}

std::string host_of(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  return text::ascii_lower(url.substr(0, start)) + url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

const char* reason_text(int reason) {
  switch (reason) {
    case OCSP_REVOKED_STATUS_KEYCOMPROMISE: return "key compromise";
    case OCSP_REVOKED_STATUS_CACOMPROMISE: return "CA compromise";
    case OCSP_REVOKED_STATUS_AFFILIATIONCHANGED: return "affiliation changed";
    case OCSP_REVOKED_STATUS_SUPERSEDED: return "superseded";
    case OCSP_REVOKED_STATUS_CESSATIONOFOPERATION: return "cessation of operation";
    case OCSP_REVOKED_STATUS_CERTIFICATEHOLD: return "certificate hold";
    case OCSP_REVOKED_STATUS_PRIVILEGEWITHDRAWN: return "privilege withdrawn";
    case OCSP_REVOKED_STATUS_AACOMPROMISE: return "AA compromise";
    default: return "unspecified";
  }
}

enum class Status { GOOD, REVOKED, UNKNOWN };

// What a fetch or a revocation source gave instead of an answer or a status.
struct Failure {
  Unchecked reason = Unchecked::BAD_ANSWER;
  std::string text;
};

Unchecked unchecked_from(http::Failure failure) {
  switch (failure) {
    case http::Failure::TIMEOUT: return Unchecked::TIMEOUT;
    case http::Failure::STATUS: return Unchecked::HTTP_ERROR;
    case http::Failure::TOO_LARGE: return Unchecked::TOO_LARGE;
    case http::Failure::REFUSED_URL: return Unchecked::NO_HTTP_SOURCE;
    case http::Failure::TRANSPORT:
    case http::Failure::NONE: break;
  }
  return Unchecked::UNREACHABLE;
}

// Whether OpenSSL's errors since the last clear include this OCSP reason;
// clears them.
bool ocsp_error_was(int reason) {
  bool found = false;
  while (unsigned long e = ERR_get_error()) {
    found = found || (ERR_GET_LIB(e) == ERR_LIB_OCSP && ERR_GET_REASON(e) == reason);
  }
  return found;
}

constexpr std::string_view kLogger = "pathval";

using Clock = std::chrono::steady_clock;

}  // namespace

// ---------------------------------------------------------------------------

struct Cert::State {
  std::string der;  // for a deferred certificate
  std::once_flag once;
  crypto::Owned<X509> x509;
};

Cert::Cert(X509* owned) : state_(std::make_shared<State>()) {
  state_->x509.reset(owned);
  std::call_once(state_->once, [] {});
}

Cert Cert::from_der(std::string_view der) {
  const unsigned char* p = bytes(der);
  crypto::Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x || p != bytes(der) + der.size()) {
    ERR_clear_error();
    throw Error("not a DER certificate");
  }
  return Cert(x.release());
}

Cert Cert::deferred(std::string der) {
  Cert c;
  c.state_ = std::make_shared<State>();
  c.state_->der = std::move(der);
  return c;
}

X509* Cert::get() const {
  if (!state_) return nullptr;
  std::call_once(state_->once, [s = state_.get()] {
    const unsigned char* p = bytes(s->der);
    crypto::Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(s->der.size())));
    if (x && p != bytes(s->der) + s->der.size()) x.reset();
    ERR_clear_error();
    s->x509 = std::move(x);
  });
  return state_->x509.get();
}

std::string Cert::der() const {
  if (state_ && !state_->der.empty()) return state_->der;
  X509* x = get();
  unsigned char* out = nullptr;
  int n = x ? i2d_X509(x, &out) : -1;
  crypto::Owned<unsigned char> owned(out);
  if (n < 0) throw Error("certificate cannot be encoded");
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string Cert::subject_text() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(get()), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------

// A trust anchor, found by its subject and decoded only when a path needs it.
struct Anchor {
  Cert cert;
  crypto::Owned<X509_NAME> subject;
  bool in_store = false;
};

struct Context::Impl {
  Options options;
  StorePtr anchors;
  std::vector<Anchor> index;
  std::multimap<unsigned long, std::size_t> by_hash;
  int fetches = 0;
  // How each fetch ended (by url + '\0' + body): its answer, or why it gave none.
  struct Fetched {
    std::optional<std::string> answer;
    Failure failure;
  };
  std::map<std::string, Fetched> cache;
  std::map<std::string, Unchecked> down_hosts;  // and how they failed

  std::optional<Clock::time_point> deadline;  // set when the first fetch starts

  // The time a request may take from now, or why it may not be made
  // (fetching off, another scheme, its host down, the cap or the deadline
  // reached).
  std::optional<std::chrono::milliseconds> time_for(const std::string& url, Failure* why) {
    if (!options.allow_fetching) {
      *why = {Unchecked::NOT_FETCHED, "fetching is off"};
    } else if (!http::allowed_url(url)) {
      *why = {Unchecked::NO_HTTP_SOURCE, "not an http or https address"};
    } else if (auto down = down_hosts.find(host_of(url)); down != down_hosts.end()) {
      *why = {down->second, "its server did not answer before"};
    } else if (fetches >= options.max_fetches) {
      *why = {Unchecked::FETCH_LIMIT, "the limit of " + std::to_string(options.max_fetches) + " fetches was reached"};
    } else {
      Clock::time_point now = Clock::now();
      if (!deadline) deadline = now + options.deadline;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
      if (left.count() > 0) return std::min(options.timeout, left);
      *why = {Unchecked::TIMEOUT, "the time for fetches (" + std::to_string(options.deadline.count()) + " ms) was up"};
    }
    return std::nullopt;
  }

  http::Request request(const std::string& url, const std::string& body, const std::string& content_type,
                        std::chrono::milliseconds timeout) const {
    http::Request r;
    r.url = url;
    r.body = body;
    r.content_type = content_type;
    r.timeout = timeout;
    r.max_size = options.max_response_size;
    return r;
  }

  // Remembers how a fetch ended: a server that could not be reached or did
  // not answer in time is not asked again.
  // The answer is held once, in the cache: a CRL may take megabytes.
  const std::optional<std::string>& record(const std::string& key, const std::string& url, http::Outcome outcome,
                                           Failure* why) {
    Fetched& fetched = cache[key];
    if (outcome.response) {
      fetched.answer = std::move(outcome.response->body);
    } else {
      // The reason alone: the address goes with it in the log.
      std::string prefix = "fetching " + url + " failed: ";
      fetched.failure = {unchecked_from(outcome.failure),
                         outcome.error.starts_with(prefix) ? outcome.error.substr(prefix.size()) : outcome.error};
      *why = fetched.failure;
      if (!outcome.status) down_hosts.emplace(host_of(url), fetched.failure.reason);
    }
    return fetched.answer;
  }

  // A cached fetch's answer, or why it gave none.
  static const std::optional<std::string>& cached(const Fetched& fetched, Failure* why) {
    if (!fetched.answer) *why = {fetched.failure.reason, "it failed before (" + fetched.failure.text + ")"};
    return fetched.answer;
  }

  // A body from `url`, or none when it cannot be had (not allowed, over the
  // cap, the host down, the deadline, any transport or HTTP failure).
  std::optional<std::string> fetch(const std::string& url, Failure* why) {
    std::string key = url + '\0';
    if (auto it = cache.find(key); it != cache.end()) return cached(it->second, why);
    std::optional<std::chrono::milliseconds> time = time_for(url, why);
    if (!time) return std::nullopt;
    ++fetches;
    std::optional<std::string> answer;
    http::fetch_all({request(url, {}, {}, *time)}, [&](std::size_t, http::Outcome o) {
      answer = record(key, url, std::move(o), why);
      return true;
    });
    return answer;
  }

  std::vector<Cert> build(const Cert& cert, std::vector<Cert> untrusted);
  int find_anchor(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret);
  std::vector<UncheckedRevocation> check_revocation(const std::vector<Cert>& path);
  std::optional<Status> ocsp_answer(const std::string& answer, OCSP_CERTID* id, const Cert& issuer,
                                    const std::vector<Cert>& above, int* reason, Failure* why);
  std::optional<Status> crl_answer(const std::string& body, const Cert& cert, const Cert& issuer, int* reason,
                                   Failure* why);
};

namespace {

// The subject of a DER certificate, read without decoding the rest of it.
X509_NAME* subject_of(const std::string& cert_der) {
  try {
    der::Reader cert = der::children(der::parse_single(der::View(bytes(cert_der), cert_der.size())));
    der::Reader tbs = der::children(cert.next(der::SEQUENCE));
    if (tbs.next_is(der::context(0, true))) tbs.next();  // version
    tbs.next(der::INTEGER);
    tbs.next(der::SEQUENCE);  // signature
    tbs.next(der::SEQUENCE);  // issuer
    tbs.next(der::SEQUENCE);  // validity
    der::Tlv subject = tbs.next(der::SEQUENCE);
    const unsigned char* p = subject.encoded.data();
    return d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.encoded.size()));
  } catch (const der::Error&) {
    return nullptr;
  }
}

// The store's lookup of anchors by subject: it decodes the anchors of that
// name and puts them into the store, where OpenSSL then finds them.
int lookup_anchor(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || !name) return 0;
  auto* impl = static_cast<Context::Impl*>(X509_LOOKUP_get_method_data(lookup));
  return impl ? impl->find_anchor(X509_LOOKUP_get_store(lookup), name, ret) : 0;
}

X509_LOOKUP_METHOD* anchor_method() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("trust anchors on demand");
    if (m) X509_LOOKUP_meth_set_get_by_subject(m, lookup_anchor);
    return m;
  }();
  return method;
}

}  // namespace

int Context::Impl::find_anchor(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
  int ok = 0;
  unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (!ok) {
    ERR_clear_error();
    return 0;
  }
  X509* first = nullptr;
  auto [begin, end] = by_hash.equal_range(hash);
  for (auto it = begin; it != end; ++it) {
    Anchor& a = index[it->second];
    if (X509_NAME_cmp(a.subject.get(), name) != 0) continue;
    X509* x = a.cert.get();
    if (!x) continue;
    if (!a.in_store) {
      X509_STORE_add_cert(store, x);
      a.in_store = true;
    }
    if (!first) first = x;
  }
  ERR_clear_error();
  if (!first || !X509_OBJECT_set1_X509(ret, first)) return 0;
  // OpenSSL takes its own reference to what a lookup returns and never
  // releases the lookup's: the object must only borrow the certificate,
  // which the store and the anchor list keep alive.
  X509_free(first);
  return 1;
}

Context::Context(const std::vector<Cert>& trust_roots, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->anchors.reset(X509_STORE_new());
  if (!impl_->anchors) throw Error("out of memory");
  for (const Cert& root : trust_roots) {
    if (!root) continue;
    crypto::Owned<X509_NAME> subject(subject_of(root.der()));
    if (!subject && root.get()) subject.reset(X509_NAME_dup(X509_get_subject_name(root.get())));
    int ok = 0;
    unsigned long hash = subject ? X509_NAME_hash_ex(subject.get(), nullptr, nullptr, &ok) : 0;
    if (!ok) continue;
    impl_->index.push_back({root, std::move(subject), false});
    impl_->by_hash.emplace(hash, impl_->index.size() - 1);
  }
  X509_LOOKUP* lookup = anchor_method() ? X509_STORE_add_lookup(impl_->anchors.get(), anchor_method()) : nullptr;
  if (!lookup) throw Error("out of memory");
  X509_LOOKUP_set_method_data(lookup, impl_.get());
  ERR_clear_error();
  // Any certificate of the anchor list is an anchor, self-signed or not.
  X509_STORE_set_flags(impl_->anchors.get(), X509_V_FLAG_PARTIAL_CHAIN);
}

Context::~Context() = default;

const Options& Context::options() const { return impl_->options; }
int Context::fetches() const { return impl_->fetches; }

std::vector<Cert> Context::Impl::build(const Cert& cert, std::vector<Cert> untrusted) {
  std::set<std::string> tried_urls;
  for (int round = 0;; ++round) {
    StackPtr stack = make_stack(untrusted);
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), anchors.get(), cert.get(), stack.get())) throw Error("out of memory");
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
    int ok = X509_verify_cert(ctx.get());
    if (ok == 1) {
      std::vector<Cert> path;
      STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
      for (int i = 0; i < sk_X509_num(chain); ++i) path.push_back(share(sk_X509_value(chain, i)));
      ERR_clear_error();
      return path;
    }
    int err = X509_STORE_CTX_get_error(ctx.get());
    X509* current = X509_STORE_CTX_get_current_cert(ctx.get());
    std::string who = current ? share(current).subject_text() : cert.subject_text();
    ERR_clear_error();
    bool missing_issuer =
        err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
    // OpenSSL finds no issuer for a certificate whose extensions do not
    // decode; say what is wrong instead of fetching issuers for it.
    if (missing_issuer && current && (X509_get_extension_flags(current) & EXFLAG_INVALID)) {
      ERR_clear_error();
      throw Error("The certificate path is not valid: " + who + " has a malformed or repeated extension");
    }
    if (missing_issuer && current && round < options.max_issuer_rounds) {
      bool added = false;
      for (const std::string& url : access_uris(current, NID_ad_ca_issuers)) {
        if (!tried_urls.insert(url).second) continue;
        Failure why;
        std::optional<std::string> body = fetch(url, &why);
        if (!body) {
          qlog::debug(kLogger, "The issuer of " + who + " could not be fetched from " + url + ": " + why.text);
          continue;
        }
        for (Cert& found : parse_issuer_answer(*body)) {
          bool known = false;
          for (const Cert& u : untrusted) known = known || same_cert(u, found);
          if (!known) {
            untrusted.push_back(std::move(found));
            added = true;
          }
        }
      }
      if (added) continue;
    }
    if (missing_issuer) {
      throw Error("No path to a trust anchor could be built: no issuer found for " + who);
    }
    if (err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
      throw Error("No path to a trust anchor could be built: " + who + " is not a trust anchor");
    }
    throw Error("The certificate path is not valid: " + openssl_reason(err) + " (" + who + ")");
  }
}

namespace {

// An OCSP request for `cert` (one certificate identifier, SHA-1 as RFC 6960 asks).
std::optional<std::pair<std::string, OcspIdPtr>> ocsp_request(const Cert& cert, const Cert& issuer) {
  OcspIdPtr id(OCSP_cert_to_id(EVP_sha1(), cert.get(), issuer.get()));
  OcspRequestPtr request(OCSP_REQUEST_new());
  if (!id || !request) return std::nullopt;
  OcspIdPtr id_copy(OCSP_CERTID_dup(id.get()));
  if (!id_copy || !OCSP_request_add0_id(request.get(), id_copy.get())) return std::nullopt;
  (void)id_copy.release();  // the request has it now
  unsigned char* der = nullptr;
  int n = i2d_OCSP_REQUEST(request.get(), &der);
  crypto::Owned<unsigned char> owned(der);
  if (n <= 0) return std::nullopt;
  std::string body(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  return std::make_pair(std::move(body), std::move(id));
}

}  // namespace

std::optional<Status> Context::Impl::ocsp_answer(const std::string& answer, OCSP_CERTID* id, const Cert& issuer,
                                                 const std::vector<Cert>& above, int* reason, Failure* why) {
  const unsigned char* p = bytes(answer);
  OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(answer.size())));
  if (!response) {
    ERR_clear_error();
    *why = {Unchecked::BAD_ANSWER, "not an OCSP response"};
    return std::nullopt;
  }
  if (int status = OCSP_response_status(response.get()); status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    *why = {Unchecked::BAD_ANSWER, std::string("the responder answered \"") + OCSP_response_status_str(status) + "\""};
    return std::nullopt;
  }
  OcspBasicPtr basic(OCSP_response_get1_basic(response.get()));
  if (!basic) {
    ERR_clear_error();
    *why = {Unchecked::BAD_ANSWER, "no basic OCSP response"};
    return std::nullopt;
  }
  // The response must be signed by the issuer, or by a responder the
  // issuer authorised, and that signer must chain to an anchor.
  std::vector<Cert> helpers{issuer};
  helpers.insert(helpers.end(), above.begin(), above.end());
  StackPtr helper_stack = make_stack(helpers);
  ERR_clear_error();
  if (OCSP_basic_verify(basic.get(), helper_stack.get(), anchors.get(), 0) <= 0) {
    // A signature that does not verify with its signer's key, or else a
    // signer that is unknown, chains to no anchor, or is neither the issuer
    // nor a responder it authorised.
    if (ocsp_error_was(OCSP_R_SIGNATURE_FAILURE)) {
      *why = {Unchecked::BAD_SIGNATURE, "the OCSP response's signature does not verify"};
    } else {
      *why = {Unchecked::FOREIGN_SIGNER,
              "the OCSP response is signed by a key that is neither the issuer's nor its delegated responder's"};
    }
    return std::nullopt;
  }
  int status = -1;
  ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
  if (!OCSP_resp_find_status(basic.get(), id, &status, reason, &revoked_at, &this_update, &next_update)) {
    ERR_clear_error();
    *why = {Unchecked::NOT_COVERED, "the OCSP response has no status for the certificate"};
    return std::nullopt;
  }
  if (!OCSP_check_validity(this_update, next_update, 300, -1)) {
    ERR_clear_error();
    *why = {Unchecked::NOT_CURRENT, "the OCSP response is not current"};
    return std::nullopt;
  }
  if (status == V_OCSP_CERTSTATUS_GOOD) return Status::GOOD;
  if (status == V_OCSP_CERTSTATUS_REVOKED) return Status::REVOKED;
  *why = {Unchecked::UNKNOWN_CERT, "the responder does not know the certificate"};
  return std::nullopt;  // "unknown": ask the next source
}

std::optional<Status> Context::Impl::crl_answer(const std::string& body, const Cert& cert, const Cert& issuer,
                                                int* reason, Failure* why) {
  // Read for this certificate alone: a CRL of many entries would take
  // hundreds of bytes of memory for each.
  std::optional<detail::CrlForCert> crl = detail::read_crl_for(body, cert.get(), X509_get0_pubkey(issuer.get()));
  if (!crl) {
    *why = {Unchecked::BAD_ANSWER, "not a CRL"};
    return std::nullopt;
  }
  X509_CRL* c = crl->crl.get();
  // Issued and signed by the certificate's issuer, current, complete.
  if (X509_NAME_cmp(X509_CRL_get_issuer(c), X509_get_subject_name(issuer.get())) != 0) {
    *why = {Unchecked::NOT_COVERED, "a CRL of another issuer"};
    return std::nullopt;
  }
  if ((X509_get_extension_flags(issuer.get()) & EXFLAG_KUSAGE) && !(X509_get_key_usage(issuer.get()) & KU_CRL_SIGN)) {
    *why = {Unchecked::FOREIGN_SIGNER, "the issuer may not sign CRLs"};
    return std::nullopt;
  }
  if (!crl->signature_ok) {
    *why = {Unchecked::BAD_SIGNATURE, "the CRL's signature does not verify"};
    return std::nullopt;
  }
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(c);
  const ASN1_TIME* last = X509_CRL_get0_lastUpdate(c);
  std::time_t now = std::time(nullptr);
  std::time_t skew = now + 300;
  if (!next || X509_cmp_time(next, &now) <= 0 || !last || X509_cmp_time(last, &skew) >= 0) {
    *why = {Unchecked::NOT_CURRENT, "the CRL is not current"};
    return std::nullopt;
  }
  if (X509_CRL_get_ext_by_NID(c, NID_delta_crl, -1) >= 0) {
    *why = {Unchecked::NOT_COVERED, "a delta CRL"};
    return std::nullopt;
  }
  crypto::Owned<ISSUING_DIST_POINT> idp(
      static_cast<ISSUING_DIST_POINT*>(X509_CRL_get_ext_d2i(c, NID_issuing_distribution_point, nullptr, nullptr)));
  if (idp) {
    bool is_ca = X509_check_ca(cert.get()) != 0;
    bool partial = idp->indirectCRL || idp->onlysomereasons || idp->onlyattr || (idp->onlyuser && is_ca) ||
                   (idp->onlyCA && !is_ca);
    idp.reset();
    if (partial) {
      *why = {Unchecked::NOT_COVERED, "a partial CRL"};
      return std::nullopt;
    }
  }
  for (int i = 0; i < X509_CRL_get_ext_count(c); ++i) {
    X509_EXTENSION* ext = X509_CRL_get_ext(c, i);
    int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
    if (X509_EXTENSION_get_critical(ext) && nid != NID_issuing_distribution_point && nid != NID_crl_number &&
        nid != NID_authority_key_identifier) {
      *why = {Unchecked::BAD_ANSWER, "the CRL has an unknown critical extension"};
      return std::nullopt;
    }
  }
  ERR_clear_error();

  X509_REVOKED* entry = nullptr;
  if (X509_CRL_get0_by_cert(c, &entry, cert.get()) == 1 && entry) {
    int crl_reason = OCSP_REVOKED_STATUS_UNSPECIFIED;
    crypto::Owned<ASN1_ENUMERATED> r(
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr)));
    if (r) crl_reason = static_cast<int>(ASN1_ENUMERATED_get(r.get()));
    if (crl_reason == 8) {  // removeFromCRL: not revoked, and no status either
      *why = {Unchecked::NOT_COVERED, "the CRL's entry is a removal"};
      return std::nullopt;
    }
    *reason = crl_reason;
    return Status::REVOKED;
  }
  return Status::GOOD;
}

namespace {

// The revocation check of one path, step by step: each certificate's
// sources, the answers already cached, one round of fetches for what is
// still needed, and then each certificate's status.
class RevocationRound {
 public:
  RevocationRound(Context::Impl& impl, const std::vector<Cert>& path) : impl_(impl), path_(path) {}

  void gather_sources();
  void answer_from_cache();
  void fetch_needed();
  // The certificates without a status; throws RevokedError when one is revoked.
  std::vector<UncheckedRevocation> conclude() const;

 private:
  // One revocation source of one certificate: an OCSP request or a CRL
  // address. A certificate's status is that of its first source, in order
  // (OCSP addresses, then CRL addresses), that gives one.
  struct Source {
    std::size_t cert = 0;
    std::string url, body, key;
    OcspIdPtr ocsp_id;   // none for a CRL
    bool known = false;  // fetched, found in the cache or refused
    std::optional<Status> status;
    int reason = OCSP_REVOKED_STATUS_UNSPECIFIED;
    Failure why;  // what it gave instead of a status
  };

  void add_ocsp_sources(std::size_t i);
  void add_crl_sources(std::size_t i);
  void judge(Source& src, const std::optional<std::string>& answer);
  // The first source of certificate `i` that gives a status, null when none
  // does; nothing while an earlier source is still out.
  std::optional<const Source*> decision(std::size_t i) const;
  bool all_decided() const;
  UncheckedRevocation gap_of(std::size_t i) const;

  Context::Impl& impl_;
  const std::vector<Cert>& path_;
  std::vector<Source> sources_;
  std::vector<std::size_t> checked_;     // certificates looked up
  std::set<std::size_t> other_schemes_;  // certificates naming sources we do not fetch from
};

void RevocationRound::gather_sources() {
  // Every certificate but the anchor, which is trusted as it is.
  for (std::size_t i = 0; i + 1 < path_.size(); ++i) {
    // A responder certificate marked "no check" is not looked up.
    if (X509_get_ext_by_NID(path_[i].get(), NID_id_pkix_OCSP_noCheck, -1) >= 0) continue;
    checked_.push_back(i);
    add_ocsp_sources(i);
    add_crl_sources(i);
  }
  ERR_clear_error();
}

void RevocationRound::add_ocsp_sources(std::size_t i) {
  int tried = 0;
  for (const std::string& url : access_uris(path_[i].get(), NID_ad_OCSP)) {
    if (!http::allowed_url(url)) other_schemes_.insert(i);
    if (!http::allowed_url(url) || tried++ >= impl_.options.max_urls_per_source) continue;
    auto request = ocsp_request(path_[i], path_[i + 1]);
    if (!request) continue;
    Source src;
    src.cert = i;
    src.url = url;
    src.body = std::move(request->first);
    src.key = src.url + '\0' + src.body;
    src.ocsp_id = std::move(request->second);
    sources_.push_back(std::move(src));
  }
}

void RevocationRound::add_crl_sources(std::size_t i) {
  int tried = 0;
  for (const std::string& url : crl_uris(path_[i].get())) {
    if (!http::allowed_url(url)) other_schemes_.insert(i);
    if (!http::allowed_url(url) || tried++ >= impl_.options.max_urls_per_source) continue;
    Source src;
    src.cert = i;
    src.url = url;
    src.key = url + '\0';
    sources_.push_back(std::move(src));
  }
}

void RevocationRound::judge(Source& src, const std::optional<std::string>& answer) {
  src.known = true;
  if (!answer) return;
  std::size_t i = src.cert;
  if (src.ocsp_id) {
    std::vector<Cert> above(path_.begin() + static_cast<std::ptrdiff_t>(i) + 2, path_.end());
    src.status = impl_.ocsp_answer(*answer, src.ocsp_id.get(), path_[i + 1], above, &src.reason, &src.why);
  } else {
    src.status = impl_.crl_answer(*answer, path_[i], path_[i + 1], &src.reason, &src.why);
  }
}

std::optional<const RevocationRound::Source*> RevocationRound::decision(std::size_t i) const {
  for (const Source& src : sources_) {
    if (src.cert != i) continue;
    if (!src.known) return std::nullopt;
    if (src.status) return &src;
  }
  return nullptr;
}

bool RevocationRound::all_decided() const {
  return std::all_of(checked_.begin(), checked_.end(), [&](std::size_t i) { return decision(i).has_value(); });
}

void RevocationRound::answer_from_cache() {
  for (Source& src : sources_) {
    if (auto it = impl_.cache.find(src.key); it != impl_.cache.end()) {
      judge(src, Context::Impl::cached(it->second, &src.why));
    }
  }
}

void RevocationRound::fetch_needed() {
  // The sources still needed, fetched side by side: one request per address
  // and body.
  std::vector<http::Request> requests;
  std::vector<std::vector<std::size_t>> asked_by;  // sources per request
  for (std::size_t k = 0; k < sources_.size(); ++k) {
    Source& src = sources_[k];
    if (src.known || decision(src.cert).has_value()) continue;
    std::size_t r = 0;
    while (r < requests.size() && !(requests[r].url == src.url && requests[r].body == src.body)) ++r;
    if (r == requests.size()) {
      std::optional<std::chrono::milliseconds> time = impl_.time_for(src.url, &src.why);
      if (!time) {
        src.known = true;
        continue;
      }
      ++impl_.fetches;
      requests.push_back(impl_.request(src.url, src.body, src.ocsp_id ? "application/ocsp-request" : "", *time));
      asked_by.emplace_back();
    }
    asked_by[r].push_back(k);
  }
  if (requests.empty() || all_decided()) return;
  http::fetch_all(requests, [&](std::size_t r, http::Outcome outcome) {
    Failure why;
    const Source& first = sources_[asked_by[r].front()];
    const std::optional<std::string>& answer = impl_.record(first.key, first.url, std::move(outcome), &why);
    for (std::size_t k : asked_by[r]) {
      sources_[k].why = why;
      judge(sources_[k], answer);
    }
    return !all_decided();  // the rest is no longer needed
  });
}

// No status: told with the most telling of what its sources gave.
UncheckedRevocation RevocationRound::gap_of(std::size_t i) const {
  UncheckedRevocation gap{path_[i], i, other_schemes_.count(i) ? Unchecked::NO_HTTP_SOURCE : Unchecked::NO_SOURCE, ""};
  bool any = false;
  for (const Source& s : sources_) {
    if (s.cert != i) continue;
    gap.detail += std::string(any ? "; " : "") + (s.ocsp_id ? "OCSP " : "CRL ") + s.url + ": " +
                  (s.why.text.empty() ? "no answer" : s.why.text);
    gap.reason = any ? std::min(gap.reason, s.why.reason) : s.why.reason;
    any = true;
  }
  if (!any) {
    gap.detail = gap.reason == Unchecked::NO_HTTP_SOURCE
                     ? "it names OCSP responders or CRL distribution points only at addresses other than http or https"
                     : "it names no OCSP responder or CRL distribution point";
  }
  return gap;
}

std::vector<UncheckedRevocation> RevocationRound::conclude() const {
  std::optional<std::string> revoked;
  std::vector<UncheckedRevocation> unchecked;
  for (std::size_t i : checked_) {
    const Source* src = decision(i).value_or(nullptr);
    if (src && *src->status == Status::REVOKED) {
      std::string text =
          "The certificate " + path_[i].subject_text() + " has been revoked (" + reason_text(src->reason) + ")";
      qlog::debug(kLogger, text + ", says " + (src->ocsp_id ? "OCSP " : "CRL ") + src->url);
      if (!revoked) revoked = std::move(text);
    } else if (src) {
      if (qlog::enabled(kLogger, qlog::Level::DEBUG)) {
        qlog::debug(kLogger, "The revocation of " + path_[i].subject_text() +
                                 " was checked: " + (*src->status == Status::GOOD ? "good" : "unknown") + ", says " +
                                 (src->ocsp_id ? "OCSP " : "CRL ") + src->url);
      }
    } else {
      UncheckedRevocation gap = gap_of(i);
      qlog::debug(kLogger, "The revocation of " + path_[i].subject_text() + " could not be checked: " + gap.detail);
      unchecked.push_back(std::move(gap));
    }
  }
  if (revoked) throw RevokedError(*revoked);
  return unchecked;
}

}  // namespace

std::vector<UncheckedRevocation> Context::Impl::check_revocation(const std::vector<Cert>& path) {
  RevocationRound round(*this, path);
  round.gather_sources();
  round.answer_from_cache();
  round.fetch_needed();
  return round.conclude();
}

const char* to_string(Unchecked reason) {
  switch (reason) {
    case Unchecked::FOREIGN_SIGNER: return "FOREIGN_SIGNER";
    case Unchecked::BAD_SIGNATURE: return "BAD_SIGNATURE";
    case Unchecked::NOT_CURRENT: return "NOT_CURRENT";
    case Unchecked::NOT_COVERED: return "NOT_COVERED";
    case Unchecked::UNKNOWN_CERT: return "UNKNOWN_CERT";
    case Unchecked::BAD_ANSWER: return "BAD_ANSWER";
    case Unchecked::TOO_LARGE: return "TOO_LARGE";
    case Unchecked::HTTP_ERROR: return "HTTP_ERROR";
    case Unchecked::TIMEOUT: return "TIMEOUT";
    case Unchecked::UNREACHABLE: return "UNREACHABLE";
    case Unchecked::FETCH_LIMIT: return "FETCH_LIMIT";
    case Unchecked::NOT_FETCHED: return "NOT_FETCHED";
    case Unchecked::NO_HTTP_SOURCE: return "NO_HTTP_SOURCE";
    case Unchecked::NO_SOURCE: return "NO_SOURCE";
  }
  return "UNKNOWN";
}

std::vector<Cert> validate(Context& context, const Cert& cert, const std::vector<Cert>& intermediates,
                           std::vector<UncheckedRevocation>* unchecked) {
  if (unchecked) unchecked->clear();
  if (!cert) throw Error("no certificate to validate");
  Context::Impl& impl = *context.impl_;
  std::vector<Cert> path = impl.build(cert, intermediates);
  if (impl.options.check_revocation) {
    std::vector<UncheckedRevocation> gaps = impl.check_revocation(path);
    if (unchecked) *unchecked = std::move(gaps);
  }
  return path;
}

}  // namespace pathval
