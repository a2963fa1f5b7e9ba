// libFuzzer: the audit of later revisions. The input is what follows a
// file signed once (the bytes of the updates after it; the signed file is
// fixed), so every run audits a later revision of a genuine signature. The
// audit must end without a crash, and when it finds one reading, qpdf
// (whose reading the comparison uses) must read exactly the objects it
// listed: where it listed them, each without a warning, streams as long as
// it found them. Each input is audited again with a later signature's
// revision appended, which vouches for the bytes before it and not for how
// they read: the audit may find one reading there only where it finds one
// without it. Anything else aborts, for the fuzzer to report.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "pdfsig/validate.h"

namespace {

std::string prefix;
// A later signature's objects: its field, its value (a byte range to fill
// in) and the form listing it, by number.
std::map<int, std::string> later_objects;
constexpr int kLater = 100000;  // its field's number, above what the fuzzer writes

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "revision audit: %s\n", what.c_str());
  std::abort();
}

[[noreturn]] void read_otherwise(const std::string& what) {
  fail("the audit accepted a revision qpdf reads otherwise: " + what);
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
  for (const pdfsig::AuditEntry& e : audit.in_force) {
    std::uint32_t number = e.number;
    QPDFObjGen og(static_cast<int>(number), e.type == 1 ? e.generation : 0);
    std::optional<QPDFXRefEntry> entry = doc.xref_entry(og);
    std::string name = "object " + std::to_string(number);
    if (!entry || entry->getType() != e.type) read_otherwise(name + ": not in qpdf's cross-reference as listed");
    if (e.type == 1 && static_cast<std::uint64_t>(entry->getOffset()) != e.offset)
      read_otherwise(name + ": another offset");
    std::size_t warnings = doc.warnings().size();
    QPDFObjectHandle h = doc.qpdf().getObjectByObjGen(og);
    std::optional<std::uint64_t> length = audit.stream_length(number);
    if (h.isStream() != length.has_value()) read_otherwise(name + ": a stream for one reader only");
    if (length && h.getRawStreamData()->getSize() != *length) read_otherwise(name + ": another stream length");
    if (warned_since(doc, warnings) || doc.rebuilt()) read_otherwise(name + ": qpdf warns reading it");
  }
  if (doc.rebuilt()) read_otherwise("qpdf rebuilt the cross-reference");
}

enum class Audit { NOT_SIGNED, REFUSED, ACCEPTED };

// The audit of what follows the signed file in `file`; a document qpdf
// rebuilt counts as refused, as the comparison refuses it.
Audit check(const std::string& file) {
  int fd = memfd_create("fuzz.pdf", MFD_CLOEXEC);
  if (fd < 0) return Audit::NOT_SIGNED;
  std::size_t done = 0;
  while (done < file.size()) {
    ssize_t n = write(fd, file.data() + done, file.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  Audit out = Audit::NOT_SIGNED;
  try {
    pdfsig::Document doc("/proc/self/fd/" + std::to_string(fd), pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    bool first = std::any_of(signatures.begin(), signatures.end(),
                             [](const pdfsig::EmbeddedSignature& s) { return s.signed_end() == prefix.size(); });
    if (first) {
      out = Audit::REFUSED;
      if (!doc.rebuilt()) {
        QPDF old;
        old.setSuppressWarnings(true);
        old.setAttemptRecovery(true);
        doc.open_revision(old, prefix.size(), "signed revision");
        pdfsig::RevisionAudit audit = pdfsig::audit_revisions(doc, prefix.size(), old);
        if (audit.reasons.empty()) {
          try {
            agrees(doc, audit);
          } catch (const std::exception& e) {
            read_otherwise(std::string("qpdf fails reading it: ") + e.what());
          }
          out = Audit::ACCEPTED;
        }
      }
    }
  } catch (const std::exception&) {
  }
  close(fd);
  return out;
}

// `file` with a later signature's revision appended: its /Prev the value
// of the last startxref, as a writer reads it; none without one.
std::optional<std::string> signed_later(const std::string& file) {
  std::size_t at = file.rfind("startxref");
  if (at == std::string::npos) return std::nullopt;
  std::size_t digits = file.find_first_not_of(" \t\r\n\f", at + 9);
  std::size_t stop = digits == std::string::npos ? digits : file.find_first_not_of("0123456789", digits);
  if (digits == std::string::npos || stop == digits || stop - digits > 15) return std::nullopt;
  std::string out = file;
  if (out.back() != '\n') out += '\n';
  std::string table = "xref\n";
  for (const auto& [number, body] : later_objects) {
    char entry[48];
    std::snprintf(entry, sizeof entry, "%d 1\n%010zu 00000 n\r\n", number, out.size());
    table += entry;
    out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  }
  std::size_t section = out.size();
  out += table + "trailer\n<< /Size " + std::to_string(kLater + 2) + " /Root 1 0 R /Prev " +
         file.substr(digits, stop - digits) + " >>\nstartxref\n" + std::to_string(section) + "\n%%EOF\n";
  // Its byte range leaves out exactly its /Contents.
  const std::string placeholder = "[0 0000000000 0000000000 0000000000] /Contents <0000>";
  std::size_t p = out.rfind(placeholder), gap = p + placeholder.size() - 6;
  char numbers[40];
  std::snprintf(numbers, sizeof numbers, "%010zu %010zu %010zu", gap, gap + 6, out.size() - gap - 6);
  out.replace(p + 3, 32, numbers);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::ifstream in(QUERVEL_FUZZ_SIGNED, std::ios::binary);
  prefix.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (prefix.empty()) {
    std::fprintf(stderr, "cannot read %s\n", QUERVEL_FUZZ_SIGNED);
    std::abort();
  }
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(QUERVEL_FUZZ_SIGNED);
  QPDFObjectHandle form = q.getRoot().getKey("/AcroForm"), page = q.getAllPages().at(0);
  std::string form_text = "<<";
  for (const std::string& key : form.getKeys()) {
    std::string value = form.getKey(key).unparse();
    if (key == "/Fields") value.insert(value.rfind(']'), " " + std::to_string(kLater) + " 0 R ");
    form_text += " " + key + " " + value;
  }
  later_objects[kLater] = "<< /FT /Sig /T (Later) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P " +
                          page.unparse() + " /V " + std::to_string(kLater + 1) + " 0 R >>";
  later_objects[kLater + 1] = "<< /Type /Sig /ByteRange [0 0000000000 0000000000 0000000000] /Contents <0000> >>";
  later_objects[form.getObjectID()] = form_text + " >>";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string file = prefix;
  file.append(reinterpret_cast<const char*>(data), size);
  Audit alone = check(file);
  // Without the later signature the signed file may list no signature at
  // all (an update that drops the catalog): nothing to compare then.
  if (std::optional<std::string> covered = signed_later(file); covered && alone != Audit::NOT_SIGNED) {
    if (check(*covered) == Audit::ACCEPTED && alone == Audit::REFUSED) {
      fail("a later signature over revisions read more than one way made them read one way");
    }
  }
  return 0;
}
