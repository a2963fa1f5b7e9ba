/*
 * Gathers the layer's own functions into one static table, so the reference handed out stays
 * valid.
 */
#include "quervel/signer/layer.h"

namespace quervel::signer::layer {

const PdfLayer& linked() {
  // The order must follow PdfLayer's members: validate_pdf and validate_p7m share a type, so
  // swapping them would still compile.
  static const PdfLayer table{kPdfLayerVersion, &sign_pdf,    &sign_p7m,         &validate_pdf,
                              &validate_p7m,    &extract_p7m, &extract_p7m_data, &extract_p7m_to_file};
  return table;
}

}  // namespace quervel::signer::layer
