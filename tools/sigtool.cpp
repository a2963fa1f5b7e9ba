// sigtool: the program's signing, extraction and validation functions on the
// command line, for end-to-end tests, benchmarks and checking the formats by
// hand. The PIN is read from standard input (one line), never from the
// command line. Exit status 0 on success; 1 with the error's text on
// standard error otherwise: for validate, every file it cannot validate,
// PDF or .p7m, whether the validation raised or reported it. QUERVEL_DEBUG
// (non-empty), or validate's -d, turns on the program's debug records on
// standard error.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cleanup/cleanup.h"
#include "p11/p11.h"
#include "pdfsig/pdfsig.h"
#include "quervel/signer.h"
#include "quervel/signer/layer.h"
#include "quervel/startup.h"
#include "quervel/token.h"
#include "secure/secure.h"
#include "text/ascii.h"
#include "text/bytes.h"

namespace {

namespace fs = std::filesystem;
using text::Bytes;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Options ("--name value") and positional arguments of one command.
struct Args {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;

  std::optional<std::string> option(const std::string& name) const {
    for (const auto& [n, v] : options) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  std::string required(const std::string& name) const {
    std::optional<std::string> v = option(name);
    if (!v) throw UsageError("missing --" + name);
    return *v;
  }
};

Args parse(int argc, char** argv, const std::vector<std::string>& known) {
  Args a;
  bool names_only = false;  // after "--": file names, even those that begin with "--"
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (!names_only && s == "--") {
      names_only = true;
    } else if (!names_only && s.size() > 2 && s.starts_with("--")) {
      std::string name = s.substr(2);
      if (std::find(known.begin(), known.end(), name) == known.end()) throw UsageError("unknown option " + s);
      if (i + 1 >= argc) throw UsageError("missing value for " + s);
      a.options.push_back({name, argv[++i]});
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

Bytes parse_hex(const std::string& hex) {
  if (hex.size() % 2) throw UsageError("--cert-id needs an even number of hexadecimal digits");
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw UsageError("--cert-id is not hexadecimal");
    };
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// One line of standard input, without its line end, in a buffer wiped on
// destruction.
class Pin {
 public:
  Pin() {
    while (len_ < sizeof buf_) {
      char c;
      ssize_t n = ::read(0, &c, 1);
      if (n <= 0 || c == '\n') break;
      buf_[len_++] = c;
    }
    if (len_ == sizeof buf_) throw UsageError("the PIN on standard input is too long");
    if (len_ && buf_[len_ - 1] == '\r') --len_;
  }
  ~Pin() { secure::wipe(buf_, sizeof buf_); }
  std::string_view view() const { return {buf_, len_}; }

 private:
  char buf_[256];
  std::size_t len_ = 0;
};

struct SignArgs {
  std::string lib, token;
  Bytes cert_id;
  std::optional<Bytes> expected;
  fs::path in, out;
};

// IN and OUT, neither of them empty.
void in_and_out(const Args& a) {
  if (a.positional.size() != 2) throw UsageError("expected IN and OUT");
  if (a.positional[0].empty()) throw UsageError("IN is empty: name the input file");
  if (a.positional[1].empty()) throw UsageError("OUT is empty: name the output file");
}

SignArgs sign_args(int argc, char** argv) {
  Args a = parse(argc, argv, {"lib", "token", "cert-id", "expect-cert"});
  in_and_out(a);
  SignArgs s;
  s.lib = a.required("lib");
  // dlopen of "" would give the program itself, and with it whatever
  // PKCS#11 module happens to be loaded.
  if (s.lib.empty()) throw UsageError("--lib must name a PKCS#11 module file");
  s.token = a.required("token");
  s.cert_id = parse_hex(a.required("cert-id"));
  if (std::optional<std::string> f = a.option("expect-cert")) {
    std::vector<Bytes> certs = pdfsig::load_certificates(*f);
    if (certs.size() != 1) throw UsageError("--expect-cert must name one certificate");
    s.expected = certs[0];
  }
  s.in = a.positional[0];
  s.out = a.positional[1];
  return s;
}

// Lets the module go (C_Finalize, dlclose) before the process ends, while
// everything it relies on is still alive.
struct UnloadAtEnd {
  std::string lib;
  ~UnloadAtEnd() { p11::Library::unload(lib); }
};

// sign-pdf and sign-p7m: the same arguments, one signing function each.
template <typename Options, typename Sign>
int sign_command(int argc, char** argv, Sign sign) {
  SignArgs s = sign_args(argc, argv);
  UnloadAtEnd unload{s.lib};
  Pin pin;
  Options o;
  o.expected_cert = s.expected;
  sign(s.in, s.out, pin.view(), s.cert_id, s.lib, s.token, o);
  return 0;
}

int sign_pdf(int argc, char** argv) {
  return sign_command<quervel::signer::SignPdfOptions>(argc, argv, quervel::signer::sign_pdf);
}

int sign_p7m(int argc, char** argv) {
  return sign_command<quervel::signer::SignP7mOptions>(argc, argv, quervel::signer::sign_p7m);
}

int extract(int argc, char** argv) {
  Args a = parse(argc, argv, {});
  in_and_out(a);
  quervel::signer::extract_p7m_to_file(a.positional[0], a.positional[1]);
  return 0;
}

// The result as the record's own field names; null for none.
nlohmann::json to_json(const quervel::signer::ValidationResult& r) {
  nlohmann::json signatures = nlohmann::json::array();
  for (const quervel::signer::SignatureResult& s : r.signatures) {
    nlohmann::json j;
    j["field_name"] = s.field_name;
    j["intact"] = s.intact;
    j["valid"] = s.valid;
    j["trusted"] = s.trusted;
    j["coverage"] = s.coverage;
    j["bottom_line"] = s.bottom_line;
    j["summary"] = s.summary;
    j["signing_time"] = s.signing_time;
    j["signer"] = nullptr;
    j["issuer"] = nullptr;
    j["qualified"] = nullptr;
    if (s.signer) {
      j["signer"] = {{"common_name", s.signer->common_name},     {"organization", s.signer->organization},
                     {"country", s.signer->country},             {"serial_number", s.signer->serial_number},
                     {"given_name", s.signer->given_name},       {"surname", s.signer->surname}};
    }
    if (s.issuer) {
      j["issuer"] = {{"common_name", s.issuer->common_name},
                     {"organization", s.issuer->organization},
                     {"country", s.issuer->country}};
    }
    if (s.qualified) {
      j["qualified"] = {{"is_qualified", s.qualified->is_qualified},
                        {"qc_compliance", s.qualified->qc_compliance},
                        {"qc_sscd", s.qualified->qc_sscd},
                        {"qc_type", s.qualified->qc_type}};
    }
    j["revocation"] = nullptr;  // checked, or no path to check it on
    if (s.revocation) {
      j["revocation"] = {{"status", s.revocation->status},
                         {"reason", s.revocation->reason},
                         {"certificate", s.revocation->certificate},
                         {"position", s.revocation->position},
                         {"detail", s.revocation->detail}};
    }
    signatures.push_back(std::move(j));
  }
  nlohmann::json out;
  out["all_valid"] = r.all_valid;
  out["error"] = r.error ? nlohmann::json(*r.error) : nlohmann::json(nullptr);
  out["signatures"] = std::move(signatures);
  return out;
}

// Validates as the Validate tab does: .p7m by its extension, else PDF. A
// file-level problem (no signature, not a signed envelope, an envelope that
// does not decode) ends as an error does: the window shows only it.
int validate(int argc, char** argv) {
  // -d first: debug records on standard error, as the program's own -d.
  bool debug = argc > 2 && argv[2] == std::string_view("-d");
  if (debug) quervel::setup_debug_logging(true);
  Args a = debug ? parse(argc - 1, argv + 1, {}) : parse(argc, argv, {});
  if (a.positional.size() != 1) throw UsageError("expected FILE");
  fs::path file = a.positional[0];
  std::string ext = text::ascii_lower(file.extension().string());
  quervel::signer::ValidationResult result =
      ext == ".p7m" ? quervel::signer::validate_p7m(file) : quervel::signer::validate_pdf(file);
  if (result.error) {
    std::cerr << *result.error << "\n";
    return 1;
  }
  std::cout << to_json(result).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}

struct Command {
  const char* name;
  const char* usage;
  int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"sign-pdf", "--lib PATH --token LABEL --cert-id HEX [--expect-cert FILE] IN OUT", sign_pdf},
    {"sign-p7m", "--lib PATH --token LABEL --cert-id HEX [--expect-cert FILE] IN OUT", sign_p7m},
    {"extract", "IN OUT", extract},
    {"validate", "[-d] FILE", validate},
};

void usage() {
  std::cerr << "usage:\n";
  for (const Command& c : kCommands) std::cerr << "  sigtool " << c.name << " " << c.usage << "\n";
  std::cerr << "The PIN of the sign commands is read from standard input.\n"
               "validate prints the result as JSON and exits with 0, whatever the verdict; a file it\n"
               "cannot validate (unreadable, not a PDF or signed envelope, no signature) ends with 1\n"
               "and the reason on standard error, as every other error does.\n"
               "File names that begin with \"--\" follow a \"--\" after the options.\n"
               "QUERVEL_DEBUG (non-empty) writes debug records to standard error.\n";
}

}  // namespace

int main(int argc, char** argv) {
  quervel::disable_core_dumps();
  // Ended by SIGTERM, SIGINT or SIGHUP midway, no temporary output is left.
  cleanup::remove_on_signals();
  quervel::setup_debug_logging(false);
  // sigtool links the PDF layer: no module to open.
  quervel::signer::link_pdf_layer();
  if (argc < 2) {
    usage();
    return 1;
  }
  for (const Command& c : kCommands) {
    if (argv[1] != std::string_view(c.name)) continue;
    try {
      return c.run(argc, argv);
    } catch (const UsageError& e) {
      std::cerr << "sigtool " << c.name << ": " << e.what() << "\nusage: sigtool " << c.name << " " << c.usage << "\n";
      return 1;
    } catch (const std::exception& e) {
      // Worded as the window words it (a wrong PIN is "Incorrect PIN.").
      std::cerr << quervel::format_pkcs11_error(&e) << "\n";
      return 1;
    }
  }
  usage();
  return 1;
}
