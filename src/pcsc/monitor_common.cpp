/*
 * Tells which PC/SC results cost a monitor its context, and words failures and reader names for
 * the debug log.
 */
#include "pcsc/monitor_common.h"

#include <PCSC/winscard.h>

#include <cstdio>

namespace pcsc::detail {

bool context_lost(long rc) {
  switch (rc) {
    case SCARD_F_COMM_ERROR:
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_E_INVALID_HANDLE:
      return true;
    default:
      return false;
  }
}

std::string describe(std::string_view call, long rc) {
  char code[24];
  // Where long has 64 bits, a sign-extended code would print sixteen digits; the mask keeps eight.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(rc) & 0xFFFFFFFFUL);
  return std::string(call) + " failed: " + code;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "'" : ", '") + n + "'";
  return out;
}

void FailureLog::failed(std::string_view call, long rc) {
  // Only the code is compared: another call failing with the same code logs nothing until
  // succeeded() resets last_.
  if (rc == last_) return;
  last_ = rc;
  qlog::debug(kLogger, describe(call, rc));
}

}  // namespace pcsc::detail
