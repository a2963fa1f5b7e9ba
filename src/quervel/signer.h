// Signing and validation functions for PDF (PAdES) and P7M (CAdES) via PKCS#11.
#pragma once

#include "quervel/signer/errors.h"
#include "quervel/signer/records.h"
#include "quervel/signer/trust.h"
#include "quervel/signer/validate.h"
#include "quervel/signer/sign.h"
#include "quervel/signer/extract.h"
