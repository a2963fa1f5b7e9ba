// libFuzzer: the .p7m layer walk over any bytes, offline (no fetching, no
// revocation). It must end with a result or an exception, within bounded
// time and memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quervel/signer/layer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pdfsig::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  pathval::Options offline;
  offline.allow_fetching = false;
  offline.check_revocation = false;
  pathval::Context context({}, offline);
  quervel::signer::ValidationResult result;
  result.all_valid = true;
  try {
    quervel::signer::validate_p7m_layers(source, "fuzz.p7m", context, result);
  } catch (const std::exception&) {
  }
  return 0;
}
