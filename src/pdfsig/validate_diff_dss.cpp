// The rules of validation data: the document security store with its
// certificates, revocation data and per-signature entries.
#include "pdfsig/validate_diff.h"

namespace pdfsig::diff {

// Walks the current revision's /DSS from the catalog down and claims the indirect objects it meets
// as LTA updates.
void Rules::rule_dss() {
  QPDFObjectHandle root = cur_.getRoot();
  QPDFObjectHandle dss = root.getKey("/DSS");
  if (!dss.isDictionary()) return;
  QPDFObjGen holder = root.getObjGen();
  if (dss.isIndirect()) {
    claim(dss.getObjGen(), Level::LTA_UPDATES, holder, true);
    // The holder given to a claim is the nearest indirect object around the reference; a direct
    // store lies inside the catalog, which then stays the holder.
    holder = dss.getObjGen();
  }
  // `from` is a copy: moving it to an indirect /Certs array leaves the caller's holder unchanged
  // for /CRLs.
  auto claim_streams = [&](QPDFObjectHandle array, QPDFObjGen from) {
    if (!array.isArray()) return;
    if (array.isIndirect()) {
      claim(array.getObjGen(), Level::LTA_UPDATES, from, true);
      from = array.getObjGen();
    }
    // A stream with what its dictionary names (a /Length of its own).
    for (QPDFObjectHandle item : array.aitems()) {
      if (item.isIndirect() && item.isStream()) claim_region(item, from, Level::LTA_UPDATES);
    }
  };
  for (const char* k : {"/Certs", "/CRLs", "/OCSPs"}) claim_streams(dss.getKey(k), holder);
  QPDFObjectHandle vri = dss.getKey("/VRI");
  if (!vri.isDictionary()) return;
  QPDFObjGen vri_holder = holder;
  if (vri.isIndirect()) {
    claim(vri.getObjGen(), Level::LTA_UPDATES, holder, true);
    vri_holder = vri.getObjGen();
  }
  for (auto [key, entry] : vri.ditems()) {
    if (!entry.isDictionary()) continue;
    // Reset for each entry, so an indirect one never holds its sibling's streams. With store 12 0,
    // /VRI and entry both direct, the holder is 12 0.
    QPDFObjGen entry_holder = vri_holder;
    if (entry.isIndirect()) {
      claim(entry.getObjGen(), Level::LTA_UPDATES, vri_holder, true);
      entry_holder = entry.getObjGen();
    }
    for (const char* k : {"/Cert", "/CRL", "/OCSP"}) claim_streams(entry.getKey(k), entry_holder);
    QPDFObjectHandle ts = entry.getKey("/TS");
    // /TS is taken as a single stream, not an array, so it bypasses claim_streams.
    if (ts.isIndirect() && ts.isStream()) claim_region(ts, entry_holder, Level::LTA_UPDATES);
  }
}

}  // namespace pdfsig::diff
