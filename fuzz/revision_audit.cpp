// libFuzzer: the audit of later revisions. The input is what follows a
// file signed once (the bytes of the updates after it; the signed file is
// fixed), so every run audits a later revision of a genuine signature. The
// audit must end without a crash, and when it finds one reading, qpdf
// (whose reading the comparison uses) must read exactly the objects it
// listed: where it listed them, each without a warning, streams as long as
// it found them. Anything else aborts, for the fuzzer to report.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "pdfsig/validate.h"

namespace {

std::string prefix;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "the audit accepted a revision qpdf reads otherwise: %s\n", what.c_str());
  std::abort();
}

// qpdf's warnings from `from` on, but for a line end missing after
// "stream" (read alike by every reader, and so by the audit).
bool warned_since(pdfsig::Document& doc, std::size_t from) {
  const std::vector<QPDFExc>& w = doc.warnings();
  for (std::size_t i = from; i < w.size(); ++i) {
    if (!w[i].getMessageDetail().starts_with("stream keyword ")) return true;
  }
  return false;
}

// qpdf reads each number's latest entry as the audit listed it.
void agrees(pdfsig::Document& doc, const pdfsig::RevisionAudit& audit) {
  std::map<std::uint32_t, pdfsig::AuditEntry> latest;
  for (auto it = audit.revisions.rbegin(); it != audit.revisions.rend(); ++it) {
    for (const pdfsig::AuditEntry& e : it->entries) latest.emplace(e.number, e);
  }
  for (const auto& [number, e] : latest) {
    if (e.type == 0 || number == 0) continue;
    QPDFObjGen og(static_cast<int>(number), e.type == 1 ? e.generation : 0);
    std::optional<QPDFXRefEntry> entry = doc.xref_entry(og);
    std::string name = "object " + std::to_string(number);
    if (!entry || entry->getType() != e.type) fail(name + ": not in qpdf's cross-reference as listed");
    if (e.type == 1 && static_cast<std::uint64_t>(entry->getOffset()) != e.offset) fail(name + ": another offset");
    std::size_t warnings = doc.warnings().size();
    QPDFObjectHandle h = doc.qpdf().getObjectByObjGen(og);
    if (h.isStream() != e.stream_length.has_value()) fail(name + ": a stream for one reader only");
    if (e.stream_length && h.getRawStreamData()->getSize() != *e.stream_length) fail(name + ": another stream length");
    if (warned_since(doc, warnings) || doc.rebuilt()) fail(name + ": qpdf warns reading it");
  }
  if (doc.rebuilt()) fail("qpdf rebuilt the cross-reference");
}

void check(const std::string& path) {
  pdfsig::Document doc(path, pdfsig::Reading::LENIENT);
  std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
  std::size_t first = signatures.size();
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    if (signatures[i].signed_end() == prefix.size()) first = i;
  }
  if (first == signatures.size() || doc.rebuilt()) return;
  QPDF old;
  old.setSuppressWarnings(true);
  old.setAttemptRecovery(true);
  old.processInputSource(doc.revision_source(prefix.size(), "signed revision"));
  pdfsig::RevisionAudit audit = pdfsig::audit_revisions(doc, prefix.size(), old);
  if (!audit.reasons.empty()) return;

  try {
    agrees(doc, audit);
  } catch (const std::exception& e) {
    fail(std::string("qpdf fails reading it: ") + e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::ifstream in(QUERVEL_FUZZ_SIGNED, std::ios::binary);
  prefix.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (prefix.empty()) {
    std::fprintf(stderr, "cannot read %s\n", QUERVEL_FUZZ_SIGNED);
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("fuzz.pdf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::string file = prefix;
  file.append(reinterpret_cast<const char*>(data), size);
  std::size_t done = 0;
  while (done < file.size()) {
    ssize_t n = write(fd, file.data() + done, file.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  try {
    check("/proc/self/fd/" + std::to_string(fd));
  } catch (const std::exception&) {
  }
  close(fd);
  return 0;
}
