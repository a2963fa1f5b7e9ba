/*
 * Presents SoftHSM tokens as cards and fills them with certificates from a root of its own. Tokens
 * and objects are created in SoftHSM, while the reader, label and serial to show are written to
 * tesvane's configuration. A token has to be added before certificates are put on it, and both
 * steps name it by its real SoftHSM label.
 */
#include "support/token_rig.h"

#include "quervel/middleware.h"
#include "quervel/token.h"

namespace testing_support {

// hsm_ has to be built first, since the other two keep their files in its folder. Members are
// destroyed in reverse order, so that folder goes last.
TokenRig::TokenRig()
    : hsm_(std::make_unique<SoftHsm>()),
      pki_(std::make_unique<TestPki>(hsm_->dir() / "pki")),
      tesvane_(std::make_unique<TesvaneConfig>(hsm_->dir() / "tesvane.conf")) {
  CertOptions o;
  o.subject = "/C=IT/O=Quervel Test CA/CN=Quervel Test Root";
  o.key_type = KeyType::EC_P256;
  root_ = pki_->make_root("root", o);
}

// Runs before the members are destroyed, so the middleware is reset while the token folder and
// both environment variables are still in place.
TokenRig::~TokenRig() {
  quervel::Middleware::reset_shared();
  quervel::Token::clear_cie_cache_for_testing();
}

Issued TokenRig::issue(const std::string& name, CertOptions options) { return pki_->issue(root_, name, options); }

Issued TokenRig::issue_qualified(const std::string& name, const std::string& subject) {
  CertOptions o;
  o.subject = subject;
  o.key_type = KeyType::EC_P256;
  o.key_usage = {"digitalSignature", "nonRepudiation"};
  o.qc_statements = {{"0.4.0.1862.1.1", {}}};
  return issue(name, o);
}

void TokenRig::add_token(const std::string& real_label, const std::string& reader) {
  hsm_->init_token(real_label);
  if (!reader.empty()) tesvane_->token(real_label, "reader", reader);
}

void TokenRig::add_identity_card(const std::string& real_label, const std::string& reader, const std::string& pan) {
  add_token(real_label, reader);
  // Only the label shown changes. Several cards can all appear as "CIE" while their different real
  // labels keep them apart here.
  tesvane_->token(real_label, "label", "CIE").token(real_label, "serial", pan);
}

void TokenRig::add_cert(const std::string& real_label, const Issued& cert, const std::string& id_hex,
                        const std::string& label, unsigned flags) {
  // The flags are bits and combine: WITH_KEY | PRIVATE_CERT is 3 and takes both branches. The key
  // gets the certificate's ID so that the two can be paired.
  if (flags & WITH_KEY) hsm_->import_key(real_label, cert.key_pem, id_hex, label);
  if (flags & PRIVATE_CERT) {
    hsm_->write_private_cert(real_label, cert.cert_der, id_hex, label);
  } else {
    hsm_->write_cert(real_label, cert.cert_der, id_hex, label);
  }
}

void TokenRig::add_unparsable_cert(const std::string& real_label, unsigned flags) {
  // Goes straight to create_object() because the value is no certificate. The false CKA_PRIVATE is
  // built as std::string(1, '\0') since a plain "\0" would convert to an empty string and lose the
  // one byte the attribute needs.
  hsm_->create_object(real_label, {SoftHsm::Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE),
                                   SoftHsm::Attribute::ulong(CKA_CERTIFICATE_TYPE, CKC_X_509),
                                   SoftHsm::Attribute::bytes(CKA_TOKEN, "\1"),
                                   SoftHsm::Attribute::bytes(CKA_PRIVATE, flags & PRIVATE_CERT ? "\1" : std::string(1, '\0')),
                                   SoftHsm::Attribute::bytes(CKA_SUBJECT, "x"),
                                   SoftHsm::Attribute::bytes(CKA_ID, "\3"),
                                   SoftHsm::Attribute::bytes(CKA_VALUE, "garbage")});
}

}  // namespace testing_support
