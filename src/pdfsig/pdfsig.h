// Our PDF signing facility: strict PDF reading over qpdf, the incremental
// update that signs a PDF, CMS SignedData with CAdES attributes built with
// our DER writer, and the streaming writers of signed PDFs and .p7m files
// (the input is hashed and copied in pieces, never held in memory whole).
// On the validation side: the checks of a PDF's signatures, and the walk
// through the nested envelopes of a .p7m, read in place.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cleanup/cleanup.h"
#include "crypto/crypto.h"
#include "der/der.h"
#include "pathval/pathval.h"
#include "text/sentence.h"

namespace pdfsig {

using der::Bytes;
using der::View;

// A PDF the facility cannot read or sign as asked.
struct PdfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A PDF that claims more than any reader should spend on it: a stream that
// unpacks without end, a name of megabytes, more updates than any document
// has. Refused before it is read. `reason` says what went beyond which
// limit, as the part after "... is not a PDF that can be validated: ", for
// the program to say in its user's language; what() is the file's name and
// the same in English.
struct PdfLimitError : PdfError {
  PdfLimitError(const std::string& file, text::Sentence why)
      : PdfError(file + ": " + why.english()), reason(std::move(why)) {}
  text::Sentence reason;
};
// A signing failure of the facility (field already signed, payload larger
// than reserved, key type without a mechanism, ...). what() is English; the
// program says the sentence in its user's language (text::Worded).
class SigningError : public std::runtime_error, public text::Worded {
 public:
  explicit SigningError(text::Sentence sentence)
      : std::runtime_error(sentence.english()), sentence_(std::move(sentence)) {}
  std::string words(text::Translate translate) const override { return sentence_.say(translate); }

 private:
  text::Sentence sentence_;
};
// A certificate file or value that does not decode.
struct CertificateDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Malformed input: a file or structure that cannot be decoded.
struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A BER encoding or CMS structure that cannot be read, with the kind of
// fault, so that the program can say it in words; what() is the detail.
struct CmsFormatError : FormatError {
  enum class Fault {
    EMPTY,            // no byte at all
    NOT_CMS,          // the data does not begin as a ContentInfo
    CUT_SHORT,        // the data ends inside an element
    DAMAGED,          // identifier or length octets, an end-of-contents or pieces that no encoder writes
    MISPLACED,        // an element missing, out of order or of another type than the structure names
    EXTRA,            // more where the structure must end
    TOO_LARGE,        // a part larger than any genuine one
    TOO_DEEP,         // elements nested deeper than the reader follows
    BAD_CERTIFICATE,  // a certificate of the set that does not decode
    BAD_ARMOUR,       // PEM armour that does not decode
  };
  CmsFormatError(Fault f, const std::string& what) : FormatError(what), fault(f) {}
  Fault fault;
};

// ---------------------------------------------------------------------------
// Files

// A file that cannot be opened, read, written or replaced: a sentence that
// names it and the file system's reason ("Cannot create a file in /x:
// Read-only file system"). what() is English; the program says the sentence
// in its user's language (text::Worded) and the reason as the C library
// gives it.
class FileError : public std::system_error, public text::Worded {
 public:
  FileError(int error, text::Sentence sentence) : FileError(error, std::move(sentence), true) {}
  const char* what() const noexcept override { return what_.c_str(); }
  std::string words(text::Translate translate) const override;

 protected:
  FileError(int error, text::Sentence sentence, bool with_reason);

 private:
  std::string say(text::Translate translate, const std::string& reason) const;
  text::Sentence sentence_;
  bool with_reason_;
  std::string what_;
};

// A path that names something other than a regular file (a folder, a named
// pipe, a device, ...). Its text says which file and what it is, without
// the system's reason.
class NotAFileError : public FileError {
 public:
  NotAFileError(int error, text::Sentence sentence) : FileError(error, std::move(sentence), false) {}
};

// A file opened read-only for streaming; it stays open for the object's life,
// so replacing its path meanwhile does not change what is read. Only a
// regular file is opened: a named pipe would block, a device would be read
// without end.
class OutputFile;
class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& path);
  // The first `size` bytes of `out` (a copy of an input made there), read
  // as the file `name`: what is signed is read from the copy it is signed
  // in. It never counts as changed; the input it was copied from is
  // compared with it instead (same_content).
  InputFile(const OutputFile& out, std::uint64_t size, std::filesystem::path name);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // Reads up to buffer.size() bytes at `offset`; fewer only at the end of the file.
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  // The same for the readers of PDF syntax, which ask for a few bytes at a
  // time: a small read is served from one aligned block kept in memory, so
  // it sees the file as it was when that block was read.
  std::size_t read_cached(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  int fd() const { return fd_; }
  // The file is still as it was opened: its size, modification and change
  // times are the same and its path still names it. Writes through a
  // shared mapping of a page already written change none of these: that
  // takes comparing the content (same_content).
  bool unchanged() const;
  // A copy in `out` (the constructor above).
  bool views(const OutputFile& out) const { return view_of_ == &out; }

 private:
  std::filesystem::path path_;
  const OutputFile* view_of_ = nullptr;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  // read_cached's block.
  static constexpr std::size_t kCachedBlock = std::size_t{1} << 16;
  static constexpr std::uint64_t kNoBlock = ~std::uint64_t{0};
  mutable std::mutex cache_mutex_;
  mutable std::unique_ptr<std::uint8_t[]> cache_;
  mutable std::uint64_t cache_base_ = kNoBlock;
  mutable std::size_t cache_size_ = 0;
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};
  } opened_;
};

// ---------------------------------------------------------------------------
// Byte sources

struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t end() const { return offset + length; }
  friend bool operator==(const Extent&, const Extent&) = default;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` from `offset`; throws FormatError past the end.
  virtual void read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  std::string read_string(Extent extent) const;
  // How much a reader that walks this source in order takes at a time: a
  // file is read in large blocks; bytes that are already in memory (an
  // envelope inside another) in small ones, so that readers stacked one
  // per nested layer do not each hold a large block.
  virtual std::size_t read_block() const { return std::size_t{1} << 20; }
};

// A file: opened here and kept open for the life of the object, or one
// already open elsewhere.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path);  // throws std::system_error
  explicit FileSource(const InputFile& file) : file_(&file) {}
  std::uint64_t size() const override { return file_->size(); }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::optional<InputFile> owned_;
  const InputFile* file_;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::string_view data_;
};

// How OutputFile holds the file until commit: unnamed (O_TMPFILE), given its
// name only when complete, so that a killed process leaves nothing behind;
// or under a hidden temporary name, which a process ended by SIGTERM,
// SIGINT or SIGHUP removes (cleanup::remove_on_signals). UNNAMED falls
// back to NAMED where the file system refuses unnamed files.
enum class TempFile { UNNAMED, NAMED };

// A new temporary file beside `target`, created with the permissions any new
// file gets there, that replaces `target` only on commit(): given the
// permission bits and, where the process may, the owner of the file that
// `target` names then, flushed to disk, then renamed over it. Destroyed without commit, it is removed and `target`
// is untouched. A `target` that exists and is not a regular file (a folder,
// a device, a named pipe) is refused: NotAFileError; a symbolic link is
// replaced, its target untouched. Other failures are std::system_error
// naming `target` (or its folder).
class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& target, TempFile kind = TempFile::UNNAMED);
  ~OutputFile();
  // An empty name is refused (NotAFileError), here and by the constructor:
  // callers check it before anything else is done.
  static void check_name(const std::filesystem::path& target);
  // What the constructor checks, without leaving anything behind (the
  // temporary file is made and dropped): the name, an existing target's
  // type, and that a file can be created in the target's folder (a
  // FileError "Cannot create a file in FOLDER: REASON" for a missing or
  // read-only folder). Callers check it before they ask a card for anything.
  static void check_writable(const std::filesystem::path& target);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(View data);                              // appends
  void write_at(std::uint64_t offset, View data);     // anywhere; a gap reads as zeros
  // Reads back what was written; fewer bytes only at the end.
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  void truncate(std::uint64_t size);
  std::uint64_t size() const { return size_; }
  // The file has no name until commit().
  bool unnamed() const { return temp_.empty(); }
  void commit();

 private:
  [[noreturn]] void write_failed() const;
  friend class InputFile;

  std::filesystem::path target_;
  std::filesystem::path dir_;
  std::filesystem::path temp_;  // empty while unnamed
  cleanup::OnSignal on_signal_;  // temp_, while it is ours
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t unflushed_ = 0;
  bool committed_ = false;
};

// Whether `input` holds now what was copied into `out` at `at` (all of
// `input.size()` bytes), and is otherwise unchanged (InputFile::unchanged).
// Compared byte for byte: another program writing the input through a
// shared mapping changes neither its size nor its times.
bool same_content(const InputFile& input, const OutputFile& out, std::uint64_t at);

// SHA-256, incrementally.
class Sha256 {
 public:
  Sha256();
  void update(View data);
  Bytes finish();

 private:
  crypto::Owned<EVP_MD_CTX> ctx_;
};
Bytes sha256(View data);

// ---------------------------------------------------------------------------
// Reading PDFs

enum class XrefKind { TABLE, STREAM };

// One cross-reference section of the file's chain (the newest first).
struct XrefSection {
  std::uint64_t offset = 0;             // of "xref", or of the stream object
  XrefKind kind = XrefKind::TABLE;
  bool has_xref_stm = false;            // a table whose trailer names /XRefStm (hybrid)
  std::optional<std::uint64_t> prev;    // the trailer's /Prev
  std::uint64_t revision_end = 0;       // just past the "%%EOF" line after the section
  std::uint64_t named = 0;              // where the startxref or /Prev that leads here points
  std::uint64_t prev_at = 0;            // where the digits of /Prev start (0: not found)
  std::size_t prev_width = 0;           // how many digits
  std::size_t prev_room = 0;            // those digits and the white space after them
  std::int64_t shift = 0;               // how far every offset the section gives lies past what it names
};

// How a PDF is read. Signing reads strictly: qpdf does not try to recover a
// damaged file, and check_warnings() turns any warning into a PdfError.
// Validation reads the way a viewer does: damage qpdf can recover from is
// tolerated and kept for the modification analysis to judge (its warnings,
// whether the cross-reference had to be rebuilt from a scan of the file).
enum class Reading { STRICT, LENIENT };

// The first `end` bytes of a file followed by `tail`, as qpdf reads its
// input; read in blocks through the open file.
class PrefixSource : public InputSource {
 public:
  PrefixSource(const InputFile& file, std::uint64_t end, std::string tail = {}, std::string name = {});
  // Bytes of the file read as others of the same length, by offset.
  void set_patches(std::map<std::uint64_t, std::string> patches) { patches_ = std::move(patches); }
  void add_patches(const std::map<std::uint64_t, std::string>& more) { patches_.insert(more.begin(), more.end()); }
  qpdf_offset_t findAndSkipNextEOL() override;
  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return pos_; }
  void seek(qpdf_offset_t offset, int whence) override;
  void rewind() override { pos_ = 0; }
  size_t read(char* out, size_t length) override;
  void unreadCh(char) override;

 private:
  int byte_at(qpdf_offset_t pos);  // -1 past the end
  bool load(qpdf_offset_t pos);    // the block holding `pos`; false when the file has nothing there
  const InputFile& file_;
  qpdf_offset_t end_;
  std::string tail_;
  std::string name_;
  qpdf_offset_t pos_ = 0;
  std::string block_;
  qpdf_offset_t block_start_ = 0;
  std::map<std::uint64_t, std::string> patches_;
};

// How far a document's cross-reference and object streams may unpack.
// qpdf unpacks such a stream whole into memory, with no limit of its own,
// when it opens the file (cross-reference streams) or first reads an
// object inside one (object streams), and the revision audit reads them
// too: each is measured first, unpacked a block at a time and counted.
// One stream: more than any needs (a cross-reference stream of 64 MiB
// lists nine million objects).
inline constexpr std::uint64_t kMaxUnpackedStream = std::uint64_t{64} << 20;
// An object stream, per object it says it holds (/N): dictionaries and
// arrays of a few hundred bytes, with room for the largest.
inline constexpr std::uint64_t kMaxUnpackedPerObject = std::uint64_t{1} << 20;
// A cross-reference stream, past the rows its /W and /Index need.
inline constexpr std::uint64_t kUnpackedSlack = 4096;
// All of one document's, together.
inline constexpr std::uint64_t kMaxUnpackedDocument = std::uint64_t{512} << 20;

// What a document's streams unpacked, each counted once, by its place in
// the file, however many readers unpack it.
class UnpackBudget {
 public:
  explicit UnpackBudget(std::string file) : file_(std::move(file)) {}
  // The stream at `offset` unpacked `total` bytes so far. Throws
  // PdfLimitError (STREAMS_SIZE) when all together pass kMaxUnpackedDocument.
  void charge(std::uint64_t offset, std::uint64_t total);
  // The cross-reference stream at `offset` lists `entries` objects. Throws
  // PdfLimitError when those of all together pass kMaxEntries: qpdf keeps
  // every entry it reads in a tree node, however few bytes claim them.
  void list(std::uint64_t offset, std::uint64_t entries);

 private:
  // A count of each stream's, the largest so far by its place, and their sum.
  struct Tally {
    std::map<std::uint64_t, std::uint64_t> by_offset;
    std::uint64_t sum = 0;
    // The stream at `offset` counts `total`: whether that took the sum past `limit`.
    bool passes(std::uint64_t offset, std::uint64_t total, std::uint64_t limit);
  };
  std::string file_;
  Tally unpacked_;
  Tally listed_;
};

// A PDF opened read-only through qpdf.
class Document {
 public:
  explicit Document(const std::filesystem::path& path, Reading reading = Reading::STRICT);
  // Strictly, the copy of the input `name` in the first `size` bytes of
  // `out` (InputFile's copy constructor).
  Document(const OutputFile& out, std::uint64_t size, const std::filesystem::path& name);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  QPDF& qpdf();
  const InputFile& file() const;
  std::uint64_t size() const { return file().size(); }
  // The chain of sections from the file's last startxref along /Prev. Read
  // leniently, it stops where a link does not lead to a section.
  const std::vector<XrefSection>& xref_sections() const;
  // The chain could be followed to its first section.
  bool sections_complete() const;
  // The end of the last complete revision: the furthest end of a section
  // of the chain, past its "%%EOF" (0 when there is none).
  std::uint64_t complete_end() const;
  // qpdf rebuilt the cross-reference from a scan of the file, at the start
  // or later while reading an object; the revisions cannot be told apart
  // then. Read leniently, a broken /Prev chain that qpdf would follow
  // without noticing makes it rebuild at the start.
  bool rebuilt();
  // Every warning qpdf gave so far (lenient reading).
  const std::vector<QPDFExc>& warnings();
  // The document's version: the greater of the header's and the catalog's /Version.
  std::pair<int, int> version();
  // Throws a PdfError with qpdf's first warning when there was one (strict only).
  void check_warnings();
  // The cross-reference entry of `og`, if it has one.
  std::optional<QPDFXRefEntry> xref_entry(QPDFObjGen og);
  // The uncompressed object `og` as written at its cross-reference offset,
  // its strings not decrypted; a null object when it cannot be read so.
  QPDFObjectHandle raw_object(QPDFObjGen og);
  // The file cut at `end` (a revision's end, or the file's size) for qpdf
  // to read, with the startxref and /Prev values that miss their section
  // by a few bytes read as the section's offset.
  std::shared_ptr<InputSource> revision_source(std::uint64_t end, const std::string& name);
  // Slots, by name, for what validating this document's signatures
  // computes once and shares between them (the validation code owns what
  // they hold).
  std::shared_ptr<void>& validation_memo(const std::string& name);
  // Opens `q` on the revision ending at `end` (revision_source), as the
  // document itself was opened: every object stream `q` would unpack is
  // measured first. Throws PdfLimitError, or what qpdf throws.
  void open_revision(QPDF& q, std::uint64_t end, const std::string& name);
  // What the document's streams unpacked (every reader of them counts here).
  UnpackBudget& unpack_budget();

 private:
  void start(Reading reading);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Looks at the bytes of an object before qpdf reads it. qpdf holds each
// element of an array in a few hundred bytes, so a signature dictionary
// whose /ByteRange holds a million numbers (a byte range is four) would
// take hundreds of MB to read; such an object is refused unread. An object
// inside an object stream is judged with its whole stream, which qpdf reads
// at once. `pdf` reads the bytes of `doc`'s file (a revision of it, or
// all); what was looked at is remembered with the document, by place in
// the file, for every guard of it.
class ObjectGuard {
 public:
  ObjectGuard(QPDF& pdf, Document& doc);
  // Why `og` is not to be read, or nothing.
  std::optional<std::string> refuse(QPDFObjGen og);
  // Refused before, by refuse(): known without looking again.
  bool refused(QPDFObjGen og) const { return refused_.count(og) != 0; }

 private:
  QPDF& pdf_;
  const InputFile& file_;
  std::map<std::uint64_t, bool>& absurd_at_;  // by an object's (or its object stream's) offset
  std::optional<std::map<QPDFObjGen, QPDFXRefEntry>> table_;
  std::vector<std::uint64_t> offsets_;  // of the table's objects, sorted: where each one's bytes end at most
  std::set<QPDFObjGen> refused_;
};
// The most numbers a /ByteRange may hold before it is refused unread.
inline constexpr int kMaxByteRangeNumbers = 64;
// The most cross-reference entries, free or in use, that the revisions
// after a signed one list together, and that a document's cross-reference
// streams list together: half the 8,388,607 objects Acrobat allows a whole
// document. qpdf keeps each entry in a tree node of 40 to
// 100 bytes; the audit of those revisions, each entry in use in 24 bytes
// and each free one in 4.
inline constexpr std::uint64_t kMaxEntries = std::uint64_t{1} << 22;

// One field of the interactive form.
struct FormField {
  std::string name;                    // fully qualified: the partial names joined with "."
  QPDFObjectHandle dict;               // the field dictionary
  std::optional<std::string> type;     // /FT, inherited (e.g. "/Sig")
  QPDFObjectHandle value;              // /V, inherited; a null object when absent
  bool value_unreadable = false;       // /V names an object that does not read (it counts as absent)
  std::string value_refused;           // why the guard refused to read /V, when it did
  bool terminal = true;                // has no child fields (kids without /T are widgets)
  // The indirect object that holds `dict` (itself, when it is indirect).
  QPDFObjGen container;
};
// An entry of /Fields or of a field's /Kids naming an object that does not
// read as a dictionary.
struct UnreadableField {
  QPDFObjGen object;
  std::string parent_name;  // the qualified name of the field above it, "" at the top
  std::string refused;      // why the guard refused to read it, when it did
};
// Every field of /AcroForm /Fields, parents before their kids, in tree order;
// the entries that do not read go to `unreadable` when given. Cycles and
// absurd depths are a PdfError. With a guard, fields and values are looked
// at before they are read, and those it refuses count as not reading.
std::vector<FormField> form_fields(QPDF& pdf, std::vector<UnreadableField>* unreadable = nullptr,
                                   ObjectGuard* guard = nullptr);

// PDF date text "D:YYYYMMDDHHmmSS" with "Z" or "+HH'mm'"/"-HH'mm'" for the
// local UTC offset at `t`.
std::string pdf_date(std::time_t t);
// The same as XMP writes it: "YYYY-MM-DDTHH:mm:SS" with "Z" or "+HH:mm"/"-HH:mm".
std::string xmp_date(std::time_t t);

// ---------------------------------------------------------------------------
// Certificates and keys

// How load_certificates checks each certificate: decoded whole, or (for
// large bundles whose certificates are decoded only when one is needed)
// only its DER structure.
enum class CertificateCheck { DECODE, STRUCTURE };

// The most a certificate file or bundle is read: a bundle of every root
// in use is well under 1 MiB.
inline constexpr std::uint64_t kMaxCertificateFile = std::uint64_t{16} << 20;

// The certificates of a file: each PEM block of type CERTIFICATE (any letter
// case) or without a type, other blocks skipped; a file without PEM armour is
// one DER certificate. Only a regular file of at most kMaxCertificateFile
// bytes is read (NotAFileError, CertificateDecodeError); a file that is neither
// is a CertificateDecodeError whose text names it and says what is wrong.
std::vector<Bytes> load_certificates(const std::filesystem::path& path,
                                     CertificateCheck check = CertificateCheck::DECODE);

enum class KeyKind { RSA, EC, DSA, ED25519, ED448, OTHER };
struct KeyInfo {
  KeyKind kind = KeyKind::OTHER;
  std::string name;        // the algorithm's name, e.g. "rsaEncryption"
  int ec_curve_nid = 0;    // OpenSSL NID of the curve (EC only)
  int size_bits = 0;
};
// The public key of a DER certificate.
KeyInfo certificate_key(View cert_der);
// The key is on a curve that PDF 2.0 (ISO 32002) names for signatures.
bool iso32002_curve(const KeyInfo& key);
// AlgorithmIdentifier of SHA-256 signatures with this key: sha256WithRSAEncryption
// (NULL parameters), ecdsa-with-SHA256 or dsa-with-sha256 (no parameters),
// Ed25519/Ed448 (no parameters). Other kinds: SigningError
// "Signature mechanism NAME is unsupported.".
Bytes signature_algorithm_for(const KeyInfo& key);
// DER DigestInfo of a SHA-256 digest (51 bytes).
Bytes digest_info_sha256(View digest);
// r || s (two equal halves) as the DER SEQUENCE of two INTEGERs of RFC 3279.
Bytes dsa_signature_to_der(View raw);
// Whether `signature` is one over `data` by the key of the DER certificate:
// SHA-256 with RSA PKCS#1 v1.5 (exactly the modulus's length), ECDSA or DSA
// (DER), or EdDSA.
bool signature_verifies(View cert_der, View data, View signature);

// ---------------------------------------------------------------------------
// CMS

// What the CMS builder asks of a signer. One signer serves one signature.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual Bytes certificate() = 0;                    // DER
  virtual std::vector<Bytes> extra_certificates() = 0;
  virtual Bytes signature_algorithm() = 0;            // AlgorithmIdentifier DER, SHA-256
  virtual Bytes sign(View data) = 0;                  // one signature value over `data`
};

// The trial value that sizes a PDF's reserved space: 512 "0" bytes.
Bytes trial_signature();

struct CmsRequest {
  Bytes digest;                                   // SHA-256 of the content
  std::optional<std::uint64_t> embedded_length;   // the content goes into eContent; none: detached
  std::optional<std::time_t> signing_time;        // the signing-time attribute (none for PDF)
  bool dry_run = false;                           // trial_signature() instead of signer.sign()
};

// A ContentInfo split around its embedded content: head, then the content's
// bytes (content_length of them, none when detached), then tail.
struct Envelope {
  Bytes head;
  std::uint64_t content_length = 0;
  Bytes tail;
  Bytes detached_der() const;   // head + tail, for a detached envelope
};

// The signed attributes as DER SET OF (tag SET): content-type id-data,
// message-digest, signing-certificate-v2 of `cert_der`, and signing-time when given.
Bytes signed_attributes(View digest, View cert_der, std::optional<std::time_t> signing_time);
// SignedData of one signer (CAdES-BES) as a ContentInfo.
Envelope build_cms(Signer& signer, const CmsRequest& request);

// ---------------------------------------------------------------------------
// Signing

struct PdfSignatureSettings {
  std::string field_name = "Signature1";
  std::optional<std::string> reason;
  std::optional<std::string> location;
  // Fixed in place of the clock and the random source, for output that can
  // be compared byte for byte (tests): the signing time, and the 16 bytes of
  // the trailer's new identifier (its first one too when the input has
  // none). None: the current time, fresh random bytes.
  std::optional<std::time_t> signing_time;
  std::optional<Bytes> document_id;
};

// The name and version written into /Producer.
extern const char* const kProducer;

// Throws what sign_pdf would throw for the document before it asks the
// signer for anything: hybrid cross-reference sections, encryption, a
// trailer it cannot continue, a field of that name that is no empty
// signature field, no first page for a new one.
void check_signable(Document& doc, const std::string& field_name);

// Writes the document's bytes and one incremental update carrying a PAdES
// signature (ETSI.CAdES.detached, SHA-256) to `out`, which must be empty.
// An input that changes while it is signed (InputFile::unchanged) is a
// SigningError "The input file changed while it was being signed.".
void sign_pdf(Document& doc, Signer& signer, const PdfSignatureSettings& settings, OutputFile& out);
// The same for the document in `input`, read once: copied into `out`
// (hashed as it goes), then read from that copy, so that what qpdf reads,
// what is written and what is signed are the same bytes. Before it returns,
// `input` is compared with the copy byte for byte (same_content): a change
// since it was read, even through a shared mapping that leaves its times
// as they were, is a SigningError "The input file changed while it was
// being signed.". Changes undone before that comparison go unseen.
void sign_pdf(const InputFile& input, Signer& signer, const PdfSignatureSettings& settings, OutputFile& out);

// Writes a .p7m of `input` to `out` (empty). The input is read once: each
// piece is hashed and written where eContent goes (after room for the
// envelope's head, sized with a trial signature), so what is signed is what
// is written. Should the real signature change the size of the head's length
// octets, the content is laid out again from the input, and a change of the
// input since the first read is an error, as is any change of the input
// while it is signed: before it returns, the input is compared with what
// was written byte for byte (same_content). Detached: hashed, and hashed
// again at the end.
void sign_p7m(const InputFile& input, Signer& signer, bool detached, std::time_t signing_time,
              OutputFile& out);

// ---------------------------------------------------------------------------
// Validating PDF signatures

// One filled signature field.
struct EmbeddedSignature {
  std::string field_name;                        // fully qualified
  QPDFObjectHandle field;                        // the field dictionary
  QPDFObjectHandle sig_dict;                     // its /V
  std::optional<std::array<std::uint64_t, 4>> byte_range;  // none when it is not four non-negative integers
  std::string contents;                          // the /Contents string's bytes, never decrypted
  // A document time-stamp: /Type /DocTimeStamp, or the sub-filter of
  // RFC 3161 tokens when the type is left out.
  bool doc_timestamp = false;
  // The sub-filter adbe.x509.rsa_sha1: /Contents holds a bare RSA
  // signature, and these (its /Cert strings, the signer's first) the
  // certificates.
  bool x509_rsa_sha1 = false;
  std::vector<std::string> x509_certificates;
  // Why the signature cannot be read at all (its dictionary or its field
  // does not read); empty when it can.
  std::string unreadable;
  // The end of the signed bytes (the second range's end), 0 without a byte range.
  std::uint64_t signed_end() const { return byte_range ? (*byte_range)[2] + (*byte_range)[3] : 0; }
};

// The filled signature fields of the form, in signing order (by the end of
// their byte range; those without a usable one last, in form order). A
// signature field whose value, or which itself, does not read is listed
// too, as unreadable. Throws PdfError when the form cannot be read.
std::vector<EmbeddedSignature> embedded_signatures(Document& doc);

enum class Coverage { UNCLEAR, CONTIGUOUS_BLOCK_FROM_START, ENTIRE_REVISION, ENTIRE_FILE };
enum class ModificationLevel { NONE, LTA_UPDATES, FORM_FILLING, ANNOTATIONS, OTHER };
const char* to_string(Coverage coverage);
const char* to_string(ModificationLevel level);

struct TimestampStatus {
  bool intact = false;
  bool valid = false;
  bool trusted = false;
  bool revoked = false;
  // The authority's certificate is nowhere in the file (neither in the
  // token, nor beside it, nor in the validation data): its signature cannot
  // be checked, and it counts as not valid.
  bool certificate_missing = false;
  // The certificates of the authority's path whose revocation could not be
  // checked (soft-fail).
  std::vector<pathval::UncheckedRevocation> unchecked_revocation;
  // "CERTIFICATE_MISSING" for an intact token that cannot be checked, else
  // "INVALID", or "INTACT:" and the certificate word.
  std::string summary() const;
};

struct PdfSignatureStatus {
  bool intact = false;
  bool valid = false;
  bool trusted = false;
  bool revoked = false;
  // A document time-stamp whose authority's certificate is nowhere in the
  // file (summary "CERTIFICATE_MISSING" when it is intact).
  bool certificate_missing = false;
  // The certificates of the signer's path (a document time-stamp's
  // authority's) whose revocation could not be checked (soft-fail).
  std::vector<pathval::UncheckedRevocation> unchecked_revocation;
  Coverage coverage = Coverage::UNCLEAR;
  std::optional<ModificationLevel> modification_level;  // none when nothing follows the signed bytes
  bool modifications_allowed = true;
  std::optional<TimestampStatus> signature_timestamp;
  std::optional<TimestampStatus> content_timestamp;
  bool seed_values_ok = true;  // the field's required seed values met (no summary word)
  std::string digest_oid;      // of the signer info
  bool bottom_line = false;
  std::string summary() const;
};

// Validates signature `index` of `signatures`: the digest of its byte
// ranges (streamed), its signature value, its certificate path with
// `context`, coverage, later modifications (compared object by object with
// the revision the signature ends, reject-by-default, within what DocMDP
// and FieldMDP allow), timestamp tokens and the field's required seed
// values. A time-stamp token without its authority's certificate is checked
// with a certificate the file carries elsewhere: in the signature around it
// or in the document's validation data (/DSS /Certs and the /VRI entries'
// /Cert). Throws for a signature that cannot be checked at all (no usable
// byte range, a CMS that does not decode, no signer certificate).
PdfSignatureStatus validate_signature(Document& doc, const std::vector<EmbeddedSignature>& signatures,
                                      std::size_t index, pathval::Context& context);

// The first signer of a CMS SignedData held in memory (a PDF's /Contents)
// as far as it reads: the certificate of the set that its identifier names,
// when one decodes, and its signing time (as in P7mSigner). None when the
// CMS does not decode or has no signer.
struct SignerDetails {
  std::optional<pathval::Cert> certificate;
  std::string signing_time;
};
std::optional<SignerDetails> signer_details(std::string_view cms);
// The same for a PDF signature, of any sub-filter.
std::optional<SignerDetails> signer_details(const EmbeddedSignature& signature);

// ---------------------------------------------------------------------------
// .p7m envelopes

// Why a signer of an envelope is refused whatever its bytes say.
struct SignerRefusal {
  enum class Reason {
    UNKNOWN_DIGEST,       // its digest algorithm is not supported
    UNLISTED_DIGEST,      // its digest algorithm is not among those its SignedData lists
    WEAK_DIGEST,          // its digest algorithm is broken (MD2, MD4, MD5)
    UNKNOWN_SIGNATURE,    // its signature algorithm is not supported
    WEAK_SIGNATURE,       // its signature algorithm uses a broken digest
    MISSING_ATTRIBUTE,    // a signed attribute every signer must have is missing
    MISPLACED_ATTRIBUTE,  // an attribute among the signed ones that belongs among the unsigned, or the reverse
    ATTRIBUTE_COUNT,      // an attribute given more than once, or with the wrong number of values
  };
  Reason reason;
  std::string name;  // the algorithm's name (its dotted identifier when unknown), or the attribute's
};

// One signer of a .p7m layer, checked as far as the envelope alone allows.
struct P7mSigner {
  // The position, in the layer's certificates, of the one the signer
  // identifier names.
  std::optional<std::size_t> certificate;
  // The first signing-time attribute as "YYYY-MM-DD HH:MM:SS" (".ffffff"
  // when there is a fraction) and "+HH:MM"; "" when there is none or it
  // does not decode.
  std::string signing_time;
  // With its certificate only. The content: the content-type and
  // message-digest attributes match the content, or without signed
  // attributes the signature over the content verifies. The signature value
  // over the signed attributes (without them, the same as content_ok).
  bool content_ok = false;
  bool signature_ok = false;
  // With its certificate only: why the signer is refused, whatever the two
  // checks say. A broken digest is still used for them, so that a content
  // that matches is told intact.
  std::optional<SignerRefusal> refusal;
};

struct P7mLayer {
  std::string content_type;  // of the ContentInfo, dotted
  // A signedData with signers: its certificates and its signers.
  std::vector<pathval::Cert> certificates;
  std::vector<P7mSigner> signers;
  // The certificates but the one at `skip`: the intermediates offered for its path.
  std::vector<pathval::Cert> all_but(std::size_t skip) const;
};

// The envelopes of a .p7m from the outside in, each read in place through
// the layers around it (never copied), its content digested once as it
// streams by. For each layer: open(), read(), then descend() to the next.
// Not for several threads.
class P7mLayers {
 public:
  // `source` must outlive the walk.
  explicit P7mLayers(const ByteSource& source);
  ~P7mLayers();
  P7mLayers(const P7mLayers&) = delete;
  P7mLayers& operator=(const P7mLayers&) = delete;

  // Finds the current layer's ContentInfo (a SEQUENCE at the start of its
  // bytes; bytes after it are ignored). Throws CmsFormatError.
  void open();
  // Reads the layer open, to the end of its ContentInfo. A signedData with
  // signers has its certificates decoded and every signer checked. Throws
  // CmsFormatError for a malformed structure or certificate.
  P7mLayer read();
  // Moves to the layer inside the one read: true when its content begins as
  // a ContentInfo of type signedData whose own content type is data or
  // signed data (whether the rest decodes is left to reading it); false
  // when there is none or it is something else, a time-stamp token among
  // them.
  bool descend();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The DER of an envelope in PEM armour ("-----BEGIN PKCS7-----",
// "-----BEGIN CMS-----" or "-----BEGIN PKCS #7 SIGNED DATA-----", base64,
// the matching END line) when `source` begins with one, white space before
// it aside; none when it does not (bare base64 is no armour). Decoded in
// blocks into memory. Throws CmsFormatError for an armour that does not
// decode (BAD_ARMOUR) or that holds something else (NOT_CMS).
std::optional<std::string> pem_envelope(const ByteSource& source);

// Where the innermost content of a .p7m goes as it streams by, from its
// start. restart() drops what was written: a layer that looked like an
// envelope did not unwrap, and its bytes are the content after all.
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  virtual void write(View run) = 0;
  virtual void restart() = 0;
};

// Why the content of a .p7m that decodes cannot be had: its outer layer is
// not a signedData ContentInfo (NOT_SIGNED) or has no embedded content
// (DETACHED); or the layers nest deeper than allowed (TOO_DEEP).
struct P7mError : FormatError {
  enum class Kind { NOT_SIGNED, DETACHED, TOO_DEEP };
  P7mError(Kind k, const std::string& text) : FormatError(text), kind(k) {}
  Kind kind;
};

// Streams the innermost content of the .p7m in `source` to `sink`, verifying
// nothing: envelope after envelope, at most `max_layers`, each read once in
// place and decoded as validation decodes it, the layers those validation
// descends into. Only a layer that looks like an envelope and then is not
// one or does not unwrap is read a second time (it is the content:
// restart(), then its bytes). Throws CmsFormatError for an outer envelope
// that does not decode, else P7mError; the sink's own errors pass through.
void stream_p7m_content(const ByteSource& source, ContentSink& sink, int max_layers);

}  // namespace pdfsig
