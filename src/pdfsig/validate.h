// The insides of the validation side, pdfsig's own: a BER reader that
// walks large envelopes without loading them, CMS SignedData reading, the
// checks of one CMS signer (content digest, signature value, signing time)
// and the parts of a PDF signature's validation that are tested alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "der/der.h"
#include "pathval/pathval.h"
#include "pdfsig/pdfsig.h"

namespace pdfsig {

// ---------------------------------------------------------------------------
// BER

struct BerElement {
  der::Tag tag;
  std::uint64_t offset = 0;               // of the identifier octets
  std::uint64_t content = 0;              // of the first content octet
  std::optional<std::uint64_t> length;    // none: indefinite
};

// "[UNIVERSAL 16]", "[0]", ... for messages.
std::string describe(const der::Tag& tag);

// Walks BER elements of a source, one container at a time, without reading
// contents it is not asked for. Indefinite lengths are found by scanning
// (iteratively, with a nesting limit); every element must lie inside its
// container. Its failures are CmsFormatErrors.
class BerCursor {
 public:
  static constexpr int MAX_DEPTH = 64;

  BerCursor(const ByteSource& source, Extent range);

  // True at the end of the current container (its end, or its end-of-contents).
  bool at_end();
  // The header of the next element; the cursor is left at its contents.
  BerElement next();
  BerElement next(const der::Tag& tag);
  bool next_is(const der::Tag& tag);
  // Whether the byte at the position is a SEQUENCE's identifier octet,
  // however the rest reads.
  bool starts_with_sequence();
  // Moves into constructed `e`, just read by next().
  void enter(const BerElement& e);
  // Skips the rest of the current container and returns to its parent.
  void leave();
  // Moves past `e`, just read by next().
  void skip(const BerElement& e);
  // The whole encoding of `e` (just read by next()), at most `max` bytes; moves past it.
  std::string read(const BerElement& e, std::size_t max);
  // The contents of primitive `e`, at most `max` bytes; moves past it.
  std::string read_content(const BerElement& e, std::size_t max);
  // The end of `e`, just read by next(), scanning when its length is indefinite.
  std::uint64_t end_of(const BerElement& e);
  // Moves past `e`, just read by next(), whose end the caller has found.
  void skip_to_end(const BerElement& e, std::uint64_t end);
  // Containers entered, and the nearest definite end around the position.
  int depth() const { return static_cast<int>(stack_.size()); }
  std::uint64_t limit() const { return stack_.back().end ? *stack_.back().end : stack_.back().limit; }

  const ByteSource& source() const { return source_; }

 private:
  struct Container {
    std::optional<std::uint64_t> end;  // none: ends at an end-of-contents
    std::uint64_t limit;               // nearest definite end around it
  };
  BerElement header_at(std::uint64_t pos, std::uint64_t limit);
  // The fault of running out of bytes at `limit`.
  CmsFormatError::Fault short_of(std::uint64_t limit) const;
  void fill(std::uint64_t pos, std::size_t n, std::uint8_t* out);
  std::uint64_t scan_indefinite(std::uint64_t content, std::uint64_t limit);

  const ByteSource& source_;
  std::vector<Container> stack_;
  std::uint64_t pos_ = 0;
  std::string cache_;
  std::uint64_t cache_offset_ = 0;
};

// ---------------------------------------------------------------------------
// CMS (RFC 5652)

struct Attribute {
  std::string oid;
  std::vector<std::string> values;  // each value's encoding
};

struct CmsSigner {
  std::int64_t version = 0;
  bool sid_is_key_id = false;
  std::string sid_issuer;  // encoded Name
  std::string sid_serial;  // INTEGER contents
  std::string sid_key_id;
  std::string digest_oid;
  std::optional<std::string> signed_attrs;  // contents of [0], without its tag and length
  std::string signature_algorithm;         // encoded AlgorithmIdentifier
  std::string signature_oid;
  std::string signature;
  std::optional<std::string> unsigned_attrs;  // contents of [1]
};

// The encapsulated content of a SignedData where it lies in its source: an
// OCTET STRING, primitive or constructed of pieces (nested as deep as the
// cursor allows), never copied out. No record is kept per piece: walks
// resume from a bounded number of marks.
struct ContentFrame {
  std::optional<std::uint64_t> end;  // none: ends at an end-of-contents
  std::uint64_t limit = 0;           // nearest definite end around it
};
struct ContentMark {
  std::uint64_t content = 0;  // content octets before the piece at `pos`
  std::uint64_t pos = 0;      // a piece's header
  std::vector<ContentFrame> frames;
};
struct Content {
  BerElement octets;      // the OCTET STRING
  std::uint64_t end = 0;  // just past its encoding
  std::uint64_t size = 0;  // the content octets, all pieces together
  int max_frames = 0;      // how deep its pieces may nest
  std::vector<ContentMark> marks;
};

// Reads a Content from its source in order, in large blocks, handing out
// each piece's bytes as they stream by.
class ContentReader {
 public:
  // The most handed out at once; the source is read in its read_block().
  static constexpr std::size_t BLOCK = 1 << 20;

  // Positioned at content octet `from` (at most the content's size).
  ContentReader(const ByteSource& source, const Content& content, std::uint64_t from = 0);
  // The next bytes of content, at most `max`, viewed in the reader's buffer
  // until the next call; empty at the end. Throws FormatError.
  std::span<const std::uint8_t> next(std::size_t max = SIZE_MAX);
  // Content octets before the next one handed out.
  std::uint64_t position() const { return position_; }

 private:
  friend Content walk_content(BerCursor&, const BerElement&, const std::function<void(std::span<const std::uint8_t>)>&,
                              const std::function<bool()>&);
  ContentReader(const ByteSource& source, const BerElement& octets, std::uint64_t limit, int max_frames);
  void start(const ContentMark& mark);
  void ensure(std::uint64_t pos, std::size_t n);
  // Reads headers up to the next piece's bytes; false at the end.
  bool to_piece(std::vector<ContentMark>* marks);

  const ByteSource& source_;
  std::uint64_t read_limit_ = 0;  // nothing is read past it
  int max_frames_ = 0;
  std::vector<ContentFrame> frames_;
  std::uint64_t pos_ = 0;         // the next byte of the source to look at
  std::uint64_t piece_left_ = 0;  // bytes of the current piece at pos_
  std::uint64_t position_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_offset_ = 0;
  std::uint64_t next_mark_ = 0;
  std::uint64_t mark_spacing_ = 0;
  std::uint64_t end_ = 0;
  bool done_ = false;
};

// Walks the content OCTET STRING `octets`, just read by `cursor`, to its end,
// giving every run of its bytes to `each` in order, and leaves the cursor
// after it. When `wanted` says no more runs are wanted, a content in one
// piece is not read further. Throws FormatError for a malformed piece
// structure.
Content walk_content(BerCursor& cursor, const BerElement& octets,
                     const std::function<void(std::span<const std::uint8_t>)>& each,
                     const std::function<bool()>& wanted = {});

// A Content as a source of its own: the next envelope inside, read in place.
// Reads in order are cheapest; any order works. Not for several threads.
class ContentSource : public ByteSource {
 public:
  ContentSource(const ByteSource& base, const Content& content) : base_(base), content_(content) {}
  std::uint64_t size() const override { return content_.size; }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  std::size_t read_block() const override { return std::size_t{64} << 10; }

 private:
  const ByteSource& base_;
  const Content& content_;
  mutable std::optional<ContentReader> reader_;
};

struct SignedData {
  std::vector<std::string> digest_algorithms;  // listed before the content, dotted
  std::string econtent_type;
  std::optional<Content> econtent;  // none when detached
  // Digests of the content made while it was read, for the algorithms the
  // SignedData lists (by dotted OID).
  std::vector<std::pair<std::string, std::string>> content_digests;
  std::vector<std::string> certificates;        // encodings of the X.509 entries, in set order
  std::vector<CmsSigner> signers;
};

struct ContentInfo {
  std::string content_type;
  std::optional<SignedData> signed_data;  // when content_type is signedData
};

// After the eContent OCTET STRING, inside its [0]; after the [0], inside
// the encapContentInfo: leaves that container, which must hold nothing
// more. Throws FormatError.
void leave_content(BerCursor& cursor);
void leave_encapsulated(BerCursor& cursor);

// Decodes the outer element of a ContentInfo (a SEQUENCE inside the
// source; bytes after it are ignored). Throws CmsFormatError.
BerElement open_content_info(BerCursor& cursor);
// Where the runs of a content go as read_content_info reads them, in
// place of its digests (see walk_content).
struct ContentRuns {
  std::function<void(std::span<const std::uint8_t>)> each;
  std::function<bool()> wanted;
};
// Reads the ContentInfo opened by open_content_info, digesting its content
// on the way with the algorithms the SignedData lists, or handing it to
// `runs`. A signedData is read to its end: certificates, CRLs and signer
// infos in their order, nothing after them, each structure closed (an
// end-of-contents is 00 00). Throws CmsFormatError for a malformed structure.
ContentInfo read_content_info(BerCursor& cursor, const BerElement& outer, const ContentRuns* runs = nullptr);
// A detached SignedData held in memory (a PDF's /Contents); the padding
// after it is ignored. Throws FormatError.
SignedData read_signed_data_bytes(std::string_view der);

// A .p7m layer opened by open_content_info, read as far as it must decode
// for validation and extraction alike: read_content_info, then every
// certificate of the set decoded (into `certificates`) and every signer's
// attributes. Throws CmsFormatError.
ContentInfo read_envelope(BerCursor& cursor, const BerElement& outer, const ContentRuns* runs,
                          std::vector<pathval::Cert>& certificates);
// Whether the content in `source` is another layer: a ContentInfo of type
// signedData whose own content type is data or signed data, read up to
// there (whether the rest decodes is left to reading it). Anything else
// signed, a time-stamp token's TSTInfo among them, is a file of its own.
bool is_inner_envelope(const ByteSource& source);

std::vector<Attribute> parse_attributes(std::string_view contents);
// The first attribute of type `oid`; only_attribute: the one, none when
// there is none or more than one.
const Attribute* find_attribute(const std::vector<Attribute>& attrs, std::string_view oid);
const Attribute* only_attribute(const std::vector<Attribute>& attrs, std::string_view oid);

// ---------------------------------------------------------------------------
// Checks of one signer

// Whether a broken digest (MD2, MD4, MD5) may be used: only to tell
// whether the content of a signature refused for it is intact.
enum class Weak { REFUSED, ALLOWED };

// The digest of `pieces` of `source`, or of a content, with the digest
// algorithm `digest_oid`. Throws FormatError.
std::string digest_pieces(const ByteSource& source, const std::vector<Extent>& pieces, std::string_view digest_oid);
std::string digest_pieces(const ByteSource& source, const Content& content, std::string_view digest_oid,
                          Weak weak = Weak::REFUSED);
// The digest of the SignedData's content: the one made while it was read,
// else a new pass over it. Throws FormatError.
std::string content_digest(const ByteSource& source, const SignedData& sd, std::string_view digest_oid,
                           Weak weak = Weak::REFUSED);

// The X.509 certificates of the set that decode, in set order.
std::vector<pathval::Cert> decodable_certificates(const SignedData& sd);
// `certs` without the one at `skip`: the intermediates offered for its path.
std::vector<pathval::Cert> all_but(const std::vector<pathval::Cert>& certs, std::size_t skip);

// The position in `certs` of the certificate the signer identifier names.
std::optional<std::size_t> find_signer_certificate(const CmsSigner& signer, const std::vector<pathval::Cert>& certs);

// The signature value checked with the certificate's key over the DER SET OF
// of the signed attributes, or over the content when there are none. Any
// error counts as a failed check.
bool verify_signature(const CmsSigner& signer, const pathval::Cert& cert, const ByteSource* source,
                      const Content* content, Weak weak = Weak::REFUSED);
bool verify_signature(const CmsSigner& signer, const pathval::Cert& cert, const ByteSource* source,
                      const std::vector<Extent>* pieces);
// Over the signed attributes alone (false for a signer without them).
bool verify_signature(const CmsSigner& signer, const pathval::Cert& cert, std::nullptr_t, std::nullptr_t,
                      Weak weak = Weak::REFUSED);

// The content check: with signed attributes, exactly one content-type
// attribute, equal to `econtent_type`, and exactly one message-digest
// attribute, equal to `digest`; without them, the signature over the
// content (verify_signature).
bool content_matches(const CmsSigner& signer, std::string_view econtent_type, std::string_view digest);

// Why the signer cannot be accepted whatever its bytes: its digest
// algorithm unknown, not among `listed_digests` (those of its SignedData)
// or broken; its signature algorithm unknown or using a broken digest; its
// attributes against the rules of CMS (RFC 5652 section 11), as openssl
// checks them. None when nothing is. Throws FormatError for attributes
// that do not decode.
std::optional<SignerRefusal> signer_refusal(const CmsSigner& signer, const std::vector<std::string>& listed_digests);

// The first signing-time attribute of the signer as "YYYY-MM-DD HH:MM:SS"
// (".ffffff" when there is a fraction) and "+HH:MM"; "" when there is none or
// it does not decode.
std::string signing_time_text(const CmsSigner& signer);

// ---------------------------------------------------------------------------
// PDF signatures

// A document time-stamp's signature dictionary: /Type /DocTimeStamp, or
// the sub-filter of RFC 3161 tokens when the type is left out.
inline bool is_document_timestamp(QPDFObjectHandle sig) {
  return sig.isDictionary() && (sig.getKey("/Type").isNameAndEquals("/DocTimeStamp") ||
                                sig.getKey("/SubFilter").isNameAndEquals("/ETSI.RFC3161"));
}

// How much of the file `signature` covers. The one gap must be exactly the
// /Contents string with its delimiters; a revision ends at a %%EOF of the
// /Prev chain.
Coverage coverage_of(Document& doc, const EmbeddedSignature& signature);

// The revisions after a signed one, read from their own bytes without the
// PDF library, the way that leaves each exactly one reading: every
// cross-reference section where its startxref and /Prev say, every object
// header where its revision's cross-reference lists it and nowhere else
// (a pointer may land on white space before what it names, which every
// reader skips), streams skipped by their /Length, object streams whose
// index agrees with the entries that point into them, generations kept,
// freed numbers not used again, one %%EOF closing each revision. A later
// signature covering a revision vouches for its bytes, not for how they
// are read: every revision after the signed one is read so. What qpdf
// reads of these revisions must be what this reading lists.

// One cross-reference entry in use of a later revision. Free entries are
// kept as their numbers alone: a revision lists millions for a few bytes.
struct AuditEntry {
  std::uint64_t offset = 0;  // type 1: of the object's header; type 2: the object stream's number
  std::uint32_t number = 0;
  std::uint32_t index = 0;  // type 2: its place in the object stream
  std::uint16_t generation = 0;
  std::uint8_t type = 1;  // 1 at an offset, 2 in an object stream
};

struct AuditedRevision {
  std::uint64_t start = 0;    // just past the %%EOF line of the revision before
  std::uint64_t section = 0;  // its cross-reference section (table, or stream object)
  std::uint64_t end = 0;      // just past its own %%EOF line
};

// An object in force after the later revisions whose value names a number
// that a later revision frees: qpdf reads the reference as null, a viewer
// may take it for damage and rebuild the cross-reference from a scan.
struct DanglingReference {
  std::uint32_t object = 0;
  std::uint16_t generation = 0;
  std::uint32_t names = 0;
};

struct RevisionAudit {
  std::vector<AuditedRevision> revisions;  // oldest first
  // Each number the later revisions list, by its latest entry: in use
  // (with a hybrid's /XRefStm merged in), or free; both by number.
  std::vector<AuditEntry> in_force;
  std::vector<std::uint32_t> freed;
  // The data length of each stream among `in_force`'s type 1 entries, by number.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> stream_lengths;
  std::vector<DanglingReference> dangling;
  // Why some revision has more than one reading; empty when none has.
  std::vector<std::string> reasons;

  // The latest entry of `number`, when a later revision lists it in use.
  const AuditEntry* entry(std::uint32_t number) const;
  // Whether the latest entry of `number` is free.
  bool frees(std::uint32_t number) const;
  std::optional<std::uint64_t> stream_length(std::uint32_t number) const;
};

// The audit of every revision after the one that ends at `end` (just past
// its %%EOF line). `signed_revision` is the file cut at `end` as qpdf reads
// it. Each revision is read once per document (the document keeps the
// readings).
RevisionAudit audit_revisions(Document& doc, std::uint64_t end, QPDF& signed_revision);

// What the revisions after `signed_end` changed, compared object by object
// with the revision that ends there, reject-by-default; and whether that is
// within what the document allows for the signature (DocMDP of a
// certification signature, else up to ANNOTATIONS; FieldMDP locks of this
// and earlier signatures). A failed analysis counts as OTHER, and so do a
// cross-reference rebuilt from a scan of the file, a later object that does
// not read as written, and bytes after the last complete revision outside
// any cross-reference. A revision is compared once per document (the
// document keeps the comparison); with debug records on, each reason for
// OTHER is logged.
struct ModificationAnalysis {
  ModificationLevel level = ModificationLevel::NONE;
  bool allowed = true;
};
ModificationAnalysis analyse_modifications(Document& doc, const std::vector<EmbeddedSignature>& signatures,
                                           std::size_t index);

}  // namespace pdfsig
