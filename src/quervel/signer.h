// Signing and validation functions for PDF (PAdES) and P7M (CAdES) via PKCS#11,
// as the window and sigtool call them (the PDF layer behind them is opened
// at the first call: quervel/signer/pdf_layer.h).
#pragma once

#include "quervel/signer/errors.h"
#include "quervel/signer/extract.h"
#include "quervel/signer/records.h"
#include "quervel/signer/sign.h"
#include "quervel/signer/validate.h"
