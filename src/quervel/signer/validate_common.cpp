#include <typeinfo>

#include "quervel/signer/validate.h"
#include "text/type_name.h"

namespace quervel::signer {

pathval::Options validation_options() {
  pathval::Options options;
  options.allow_fetching = true;
  options.check_revocation = true;
  options.timeout = std::chrono::seconds(10);
  options.deadline = FETCH_DEADLINE;
  return options;
}

std::string error_text(const std::exception& error) {
  std::string text = error.what();
  std::size_t b = text.find_first_not_of(" \t\r\n\f\v");
  if (b != std::string::npos) {
    std::size_t e = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(b, e - b + 1);
  }
  return text::type_name(typeid(error));
}

}  // namespace quervel::signer
