// libFuzzer: listing the signatures of any bytes read as a PDF, with their
// coverage, modification analysis and checks, offline. It must end with a
// result or an exception, within bounded time and memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "pdfsig/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("fuzz.pdf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  pathval::Options offline;
  offline.allow_fetching = false;
  offline.check_revocation = false;
  pathval::Context context({}, offline);
  try {
    pdfsig::Document doc(path, pdfsig::Reading::LENIENT);
    std::vector<pdfsig::EmbeddedSignature> signatures = pdfsig::embedded_signatures(doc);
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      try {
        pdfsig::coverage_of(doc, signatures[i]);
        pdfsig::validate_signature(doc, signatures, i, context);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  close(fd);
  return 0;
}
