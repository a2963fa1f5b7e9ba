// Linked into the tests that run without a display: they use the PDF layer
// they link, as sigtool does, in place of the module.
#include "quervel/signer/layer.h"

namespace {

[[maybe_unused]] const bool kLinked = [] {
  quervel::signer::link_pdf_layer();
  return true;
}();

}  // namespace
