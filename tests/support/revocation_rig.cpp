/*
 * Builds a small certificate hierarchy together with the loopback servers it names, and a table of
 * ways a signer's revocation can go unchecked. The constructor settles the server URLs first,
 * because they are written into the certificates, then issues, revokes one leaf and makes the
 * CRLs. serve_all() publishes the CA databases and files on the live server. Each table entry
 * carries a closure that registers other answers on those same paths, which is why it runs after
 * serve_all().
 */
#include "support/revocation_rig.h"

namespace testing_support {

CertOptions signer_options(const std::string& subject, const std::string& base, KeyType key) {
  CertOptions o;
  o.subject = subject;
  o.key_type = key;
  o.key_usage = {"digitalSignature", "nonRepudiation"};
  o.qc_statements = {{"0.4.0.1862.1.1", {}}, {"0.4.0.1862.1.4", {}}, {"0.4.0.1862.1.6", {"0.4.0.1862.1.6.1"}}};
  // An empty base leaves the certificate with no OCSP, issuer or CRL URL at all. The paths below
  // name the intermediate and must match those serve_all() registers.
  if (!base.empty()) {
    o.ocsp_url = base + "/ocsp/inter";
    o.ca_issuers_url = base + "/inter.der";
    o.crl_url = base + "/inter.crl";
  }
  return o;
}

// Members are constructed in declaration order, so dir has to stay declared before pki, whose
// initializer uses it.
RevocationRig::RevocationRig() : pki(dir / "pki") {
  {
    LoopbackServer closed;
    dead_port = closed.port();
  }  // stopped: its port now refuses connections
  silent.set_silent(true);
  std::string base = live.url("");
  std::string dead = "http://127.0.0.1:" + std::to_string(dead_port);
  std::string quiet = silent.url("");

  CertOptions ro;
  ro.subject = "/C=IT/O=Quervel Test/CN=Quervel Test Root";
  root = pki.make_root("root", ro);
  CertOptions io;
  io.subject = "/C=IT/O=Quervel Test/CN=Quervel Test Signing CA";
  io.ca = true;
  // The intermediate's status comes from its issuer, so it points at the root's services, while
  // the leaves point at /ocsp/inter.
  io.ocsp_url = base + "/ocsp/root";
  io.crl_url = base + "/root.crl";
  inter = pki.issue(root, "inter", io);

  leaf = pki.issue(inter, "leaf",
                   signer_options("/C=IT/O=Quervel Org/CN=Mario Rossi/serialNumber=TINIT-RSSMRA80A01H501U/GN=Mario/SN=Rossi",
                                  base));
  leaf_ec = pki.issue(inter, "leaf_ec",
                      signer_options("/C=IT/CN=Anna Bianchi/GN=Anna/SN=Bianchi", base, KeyType::EC_P256));
  revoked = pki.issue(inter, "revoked", signer_options("/C=IT/CN=Revoked Signer", base, KeyType::EC_P256));
  // The URLs are fixed once a certificate is signed, so a refused connection and a silent server
  // each need a leaf of their own; changing routes on the live server could not produce them.
  dead_leaf = pki.issue(inter, "dead_leaf", signer_options("/C=IT/CN=Offline Signer", dead, KeyType::EC_P256));
  silent_leaf = pki.issue(inter, "silent_leaf", signer_options("/C=IT/CN=Silent Signer", quiet, KeyType::EC_P256));

  CertOptions rso;
  rso.subject = "/C=IT/O=Quervel Test/CN=Quervel Test OCSP Responder";
  rso.key_type = KeyType::EC_P256;
  rso.key_usage = {"digitalSignature"};
  rso.ext_key_usage = {"OCSPSigning"};
  // The no-check extension tells clients not to ask for the responder's own status, and no
  // revocation URL is set for it either.
  rso.ocsp_no_check = true;
  responder = pki.issue(inter, "responder", rso);

  CertOptions oro;
  oro.subject = "/C=IT/O=Elsewhere/CN=Unknown Root";
  oro.key_type = KeyType::EC_P256;
  other_root = pki.make_root("other_root", oro);
  stranger = pki.issue(other_root, "stranger", signer_options("/C=IT/CN=Stranger", "", KeyType::EC_P256));

  // Revoking comes before refresh_crls(), or the intermediate's CRL would not list the revoked
  // leaf.
  pki.revoke(inter, revoked);
  refresh_crls();
  inter_p7c = pki.dir() / "inter.p7c";
  openssl({"crl2pkcs7", "-nocrl", "-certfile", inter.cert_pem.string(), "-outform", "DER", "-out",
           inter_p7c.string()});
}

void RevocationRig::refresh_crls() {
  root_crl = pki.make_crl(root);
  inter_crl = pki.make_crl(inter);
}

void RevocationRig::serve_all() {
  live.reset_hits();
  live.route("/ocsp/root", ocsp_responder(pki.index_of(root), root.cert_pem, root.cert_pem, root.key_pem));
  // The CA signs its own answers here: the second argument is the issuer, the last two are the
  // answering certificate and key.
  live.route("/ocsp/inter", ocsp_responder(pki.index_of(inter), inter.cert_pem, inter.cert_pem, inter.key_pem));
  live.serve_file("/inter.der", inter.cert_der);
  live.serve_file("/inter.p7c", inter_p7c);
  live.serve_file("/root.crl", root_crl);
  live.serve_file("/inter.crl", inter_crl);
}

std::filesystem::path RevocationRig::all_good_index() {
  std::string in = read_file(pki.index_of(inter)), out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t end = in.find('\n', pos);
    std::string line = in.substr(pos, end - pos);
    pos = end == std::string::npos ? in.size() : end + 1;
    if (!line.empty() && line[0] == 'R') {
      // The database is tab-separated, with the revocation date in the third column. That column
      // is emptied but kept: "R, EXP, REV, 1003, unknown, /CN=X" becomes "V, EXP, (empty), 1003,
      // unknown, /CN=X", so the later columns do not shift.
      std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
      line = "V" + line.substr(t1, t2 - t1) + "\t" + line.substr(t3);
    }
    out += line + "\n";
  }
  // The result goes to a separate file, so the CA's own database still lists the revocations.
  std::filesystem::path p = dir / "all_good.index";
  write_file(p, out);
  return p;
}

std::filesystem::path RevocationRig::stale_inter_crl() {
  std::filesystem::path pem = dir / "stale.crl.pem", der = dir / "stale.crl";
  // The explicit dates give a one-day validity that is long past. openssl ca writes PEM, hence the
  // conversion to DER that follows.
  openssl({"ca", "-config", inter.ca_config.string(), "-cert", inter.cert_pem.string(), "-keyfile",
           inter.key_pem.string(), "-gencrl", "-crl_lastupdate", "20200101000000Z", "-crl_nextupdate",
           "20200102000000Z", "-out", pem.string()});
  openssl({"crl", "-in", pem.string(), "-outform", "DER", "-out", der.string()});
  return der;
}

std::vector<UncheckedCase> unchecked_revocation_cases(RevocationRig& rig) {
  auto status = [](const std::string& path, int code) {
    return [=](RevocationRig& r) {
      // Path and code are captured by copy at both levels, since the handler runs after this
      // function has returned.
      r.live.route(path, [=](const HttpRequest&) { return HttpReply{code, "text/plain", "", ""}; });
    };
  };
  auto garbage = [](const std::string& path) {
    return [=](RevocationRig& r) {
      // Status 200 makes the HTTP exchange succeed, so only reading the body can fail.
      r.live.route(path, [](const HttpRequest&) { return HttpReply{200, "application/octet-stream", "garbage", ""}; });
    };
  };
  // Pairs an OCSP fault with a CRL fault, so that neither source can supply the status.
  auto both = [](std::function<void(RevocationRig&)> a, std::function<void(RevocationRig&)> b) {
    return [=](RevocationRig& r) {
      a(r);
      b(r);
    };
  };
  CertOptions elsewhere = signer_options("/C=IT/CN=Directory Signer", "", KeyType::EC_P256);
  elsewhere.ocsp_url = "ldap://ldap.example/cn=ocsp";
  elsewhere.crl_url = "file:///etc/ssl/inter.crl";
  Issued directory = rig.pki.issue(rig.inter, "directory_signer", elsewhere);
  // In the last case only the root's services fail, so the report is about the intermediate at
  // position 1, not the signer at 0.
  const std::string ca = "Quervel Test Signing CA";
  return {
      {"every status given", rig.leaf, [](RevocationRig&) {}, "", 0, ""},
      {"servers down", rig.dead_leaf, [](RevocationRig&) {}, "UNREACHABLE", 0, "Offline Signer"},
      {"servers silent", rig.silent_leaf, [](RevocationRig&) {}, "TIMEOUT", 0, "Silent Signer",
       std::chrono::milliseconds(500)},
      {"OCSP answer signed by an unrelated key, no CRL", rig.leaf,
       both(
           [](RevocationRig& r) {
             // The database says good and the issuer is right; only the signing key, from under
             // the other root, is wrong.
             r.live.route("/ocsp/inter", ocsp_responder(r.all_good_index(), r.inter.cert_pem, r.stranger.cert_pem,
                                                        r.stranger.key_pem));
           },
           status("/inter.crl", 404)),
       "FOREIGN_SIGNER", 0, "Mario Rossi"},
      {"HTTP 500", rig.leaf, both(status("/ocsp/inter", 500), status("/inter.crl", 500)), "HTTP_ERROR", 0,
       "Mario Rossi"},
      {"garbage", rig.leaf, both(garbage("/ocsp/inter"), garbage("/inter.crl")), "BAD_ANSWER", 0, "Mario Rossi"},
      {"CRL that does not verify, OCSP 500", rig.leaf,
       both(status("/ocsp/inter", 500),
            [](RevocationRig& r) {
              std::string crl = read_file(r.inter_crl);
              // The signature is the last element of a CRL, so flipping a bit near the end leaves
              // the structure readable and spoils only the verification. The change goes to a
              // copy, and inter_crl stays intact.
              crl[crl.size() - 5] ^= 0x01;
              write_file(r.dir / "broken.crl", crl);
              r.live.serve_file("/inter.crl", r.dir / "broken.crl");
            }),
       "BAD_SIGNATURE", 0, "Mario Rossi"},
      {"services only at ldap:// and file://", directory, [](RevocationRig&) {}, "NO_HTTP_SOURCE", 0,
       "Directory Signer"},
      {"the CA's services fail", rig.leaf, both(status("/ocsp/root", 500), status("/root.crl", 500)), "HTTP_ERROR", 1,
       ca},
  };
}

}  // namespace testing_support
