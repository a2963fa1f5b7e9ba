// The entry of the PDF module (quervel-pdf.so): the program looks up this
// one symbol after opening it.
#include "quervel/signer/layer.h"

extern "C" __attribute__((visibility("default"))) const quervel::signer::PdfLayer* quervel_pdf_layer() {
  return &quervel::signer::layer::linked();
}
