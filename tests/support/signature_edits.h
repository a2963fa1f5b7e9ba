// A signed PDF's signatures changed after signing, the ways other writers
// and attackers change them: the last signature's CMS replaced in its
// reserved room, rebuilt with other certificates or an unsigned attribute,
// given a signature time-stamp; and document time-stamps appended. The
// time-stamp tokens come from `openssl ts`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/pki.h"

namespace testing_support {

// A time-stamp token from `tsa` over `data`, made by `openssl ts` in `dir`;
// without `with_certificate` the token does not carry the authority's
// certificate (the request does not ask for it).
std::string timestamp_token(const std::filesystem::path& dir, const Issued& tsa, const std::string& data,
                            bool with_certificate = true);

// The PDF with `cms` in place of its last signature's CMS, written into the
// reserved /Contents space (outside what the signature protects).
std::string with_cms(const std::string& pdf, const std::string& cms);

// The last signature's CMS rebuilt: `certificates` in place of the
// certificate set (none: no set), `unsigned_attr` (an Attribute) added to
// the signer.
std::string rebuilt_cms(const std::string& pdf, std::optional<std::string> certificates,
                        const std::string& unsigned_attr = "");

// The PDF's last signature with `token` as its signature time-stamp.
std::string with_timestamp(const std::string& pdf, const std::string& token);

// Appends an invisible document time-stamp in a new field "Stamp" of the
// first page: a token from `tsa` (see timestamp_token) over the file as the
// update leaves it.
void add_document_timestamp(const std::filesystem::path& file, const std::filesystem::path& dir, const Issued& tsa,
                            bool with_certificate = true);

}  // namespace testing_support
