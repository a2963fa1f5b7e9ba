// The content of an envelope, read in place: a walk over the pieces of a
// BER OCTET STRING in large blocks, and random access through a few marks.
#include <algorithm>

#include "pdfsig/validate.h"

namespace pdfsig {
namespace {

// Marks start this far apart in content octets; when there are too many,
// every other one goes and the spacing doubles, so a file of any size keeps
// at most MAX_MARKS and a read from a mark walks at most 2 x size / MAX_MARKS.
constexpr std::uint64_t FIRST_MARK_SPACING = 64 << 10;
constexpr std::size_t MAX_MARKS = 256;

using Fault = CmsFormatError::Fault;

// The header reader lets universal tag 0 through only as 00 00.
bool is_eoc(const der::Header& h) { return h.tag.cls == der::Class::UNIVERSAL && h.tag.number == 0; }

[[noreturn]] void fail(Fault fault, const std::string& what) { throw CmsFormatError(fault, what); }

}  // namespace

// A primitive element is a single piece with no frames, so its last octet ends the content. A
// constructed one starts with one open frame, and its pieces are found header by header in
// to_piece. The octets' own definite length, where there is one, replaces `limit` as the bound on
// reads.
ContentReader::ContentReader(const ByteSource& source, const BerElement& octets, std::uint64_t limit,
                             int max_frames)
    : source_(source), read_limit_(limit), max_frames_(max_frames), pos_(octets.content) {
  if (!octets.tag.constructed) {
    piece_left_ = *octets.length;
    read_limit_ = octets.content + *octets.length;
  } else if (octets.length) {
    frames_.push_back({octets.content + *octets.length, octets.content + *octets.length});
    read_limit_ = octets.content + *octets.length;
  } else {
    frames_.push_back({std::nullopt, limit});
  }
  if (static_cast<int>(frames_.size()) > max_frames_) fail(Fault::TOO_DEEP, "elements nested too deeply");
  mark_spacing_ = FIRST_MARK_SPACING;
}

ContentReader::ContentReader(const ByteSource& source, const Content& content, std::uint64_t from)
    : ContentReader(source, content.octets, content.end, content.max_frames) {
  // Every piece lies before the content's end; a constructed content starts
  // from its marks (the first is at its first header).
  read_limit_ = content.end;
  // Starting exactly at the size is allowed; the reader then yields nothing.
  if (from > content.size) throw FormatError("read past the end of the data");
  if (content.octets.tag.constructed) {
    // The last mark at or before `from`.
    auto it = std::upper_bound(content.marks.begin(), content.marks.end(), from,
                               [](std::uint64_t v, const ContentMark& m) { return v < m.content; });
    // With marks at 0, 65536 and 131072, a `from` of 100000 starts at 65536, and the loop below
    // reads and drops the other 34464 octets.
    if (it != content.marks.begin()) start(*std::prev(it));
  } else {
    pos_ += from;
    piece_left_ -= from;
    position_ = from;
  }
  while (position_ < from) {
    if (next(static_cast<std::size_t>(std::min<std::uint64_t>(from - position_, BLOCK))).empty()) {
      throw FormatError("read past the end of the data");
    }
  }
}

// A mark is taken in front of a header, between two pieces, so no piece is open and to_piece reads
// that header again with the saved frames.
void ContentReader::start(const ContentMark& mark) {
  frames_ = mark.frames;
  pos_ = mark.pos;
  position_ = mark.content;
  piece_left_ = 0;
  done_ = false;
}

// Makes the n octets at `pos` available in buffer_, which holds the source's bytes from
// buffer_offset_ on. A refill overwrites the buffer, so spans handed out earlier no longer hold
// their data.
void ContentReader::ensure(std::uint64_t pos, std::size_t n) {
  if (pos >= buffer_offset_ && pos + n <= buffer_offset_ + buffer_.size()) return;
  std::uint64_t avail = std::min(read_limit_, source_.size());
  avail = avail > pos ? avail - pos : 0;
  if (avail < n) fail(Fault::CUT_SHORT, "truncated data");
  // At least n octets, a whole block where possible, but nothing past the read limit: with 300
  // octets left and a block of 4096, 300 are read.
  buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(source_.read_block(), n), avail)));
  buffer_offset_ = pos;
  source_.read(pos, buffer_);
}

// Moves to the next primitive piece that has octets, opening and closing frames on the way; empty
// pieces are passed over because the loop goes on while piece_left_ is zero. Returns false once
// the outermost frame is closed, with end_ just behind the content.
bool ContentReader::to_piece(std::vector<ContentMark>* marks) {
  while (piece_left_ == 0) {
    if (frames_.empty()) {
      end_ = pos_;
      done_ = true;
      return false;
    }
    ContentFrame& top = frames_.back();
    if (top.end && pos_ >= *top.end) {
      frames_.pop_back();
      continue;
    }
    // A frame of indefinite length has no end of its own and is held to the limit it took from its
    // container.
    std::uint64_t limit = std::min(top.end ? *top.end : top.limit, read_limit_);
    if (pos_ >= limit) {
      fail(limit == source_.size() ? Fault::CUT_SHORT : Fault::DAMAGED,
           "the content's end-of-contents is missing at " + std::to_string(pos_));
    }
    if (marks && position_ >= next_mark_) {
      // The mark must be taken before the header is read, since pos_ and frames_ describe the
      // state in front of it.
      marks->push_back({position_, pos_, frames_});
      next_mark_ = position_ + mark_spacing_;
      if (marks->size() > MAX_MARKS) {
        // The 257th mark triggers the thinning: indexes 0, 2 up to 256 stay, which leaves 129 and
        // keeps both the first mark and the newest.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < marks->size(); i += 2, ++kept) {
          if (i != kept) (*marks)[kept] = std::move((*marks)[i]);
        }
        marks->resize(kept);
        mark_spacing_ *= 2;
        next_mark_ = marks->back().content + mark_spacing_;
      }
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(der::kBerMaxHeader, limit - pos_));
    ensure(pos_, n);
    der::Header h;
    try {
      h = der::read_ber_header({buffer_.data() + (pos_ - buffer_offset_), n}, 0, n);
    } catch (const der::Error& e) {
      fail(Fault::DAMAGED, std::string(e.what()) + " at " + std::to_string(pos_));
    }
    std::uint64_t content = pos_ + h.content_offset;
    if (is_eoc(h)) {
      // Only a frame of indefinite length is closed by 00 00; one of definite length closes when
      // pos_ reaches its end.
      if (top.end) fail(Fault::DAMAGED, "end-of-contents in a piece of definite length at " + std::to_string(pos_));
      frames_.pop_back();
      pos_ = content;
      continue;
    }
    if (h.tag.cls != der::Class::UNIVERSAL || h.tag.number != der::OCTET_STRING.number) {
      fail(Fault::DAMAGED, "content piece at " + std::to_string(pos_) + " is not an OCTET STRING");
    }
    // Compared by subtraction, because content + h.length could wrap around for a huge length.
    // With limit 100 and content at 90, a length of 10 fits and 11 does not.
    if (!h.indefinite && (content > limit || h.length > limit - content)) {
      fail(limit == source_.size() ? Fault::CUT_SHORT : Fault::DAMAGED, "piece of " + std::to_string(h.length) +
                                                                            " bytes at " + std::to_string(pos_) +
                                                                            " goes past the end of its container");
    }
    pos_ = content;
    if (h.tag.constructed) {
      // Checked before the push, so that frames_ never grows past max_frames_. The push may also
      // move the frames, after which `top` must not be used.
      if (static_cast<int>(frames_.size()) >= max_frames_) fail(Fault::TOO_DEEP, "elements nested too deeply");
      if (h.indefinite) {
        frames_.push_back({std::nullopt, limit});
      } else {
        frames_.push_back({content + h.length, content + h.length});
      }
    } else {
      piece_left_ = h.length;
    }
  }
  return true;
}

// Returns up to `max` octets of the current piece, fewer when the piece or the buffer ends first,
// so callers loop. The span points into buffer_ and holds only until the next call. Empty means
// the end of the content, or a `max` of zero.
std::span<const std::uint8_t> ContentReader::next(std::size_t max) {
  if (done_ || max == 0) return {};
  if (!to_piece(nullptr)) return {};
  ensure(pos_, 1);
  std::uint64_t in_buffer = buffer_offset_ + buffer_.size() - pos_;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({piece_left_, max, in_buffer}));
  std::span<const std::uint8_t> out(buffer_.data() + (pos_ - buffer_offset_), n);
  pos_ += n;
  piece_left_ -= n;
  position_ += n;
  // A primitive content is finished with its last octet. A constructed one still has frames to
  // close, which the next to_piece does and checks.
  if (piece_left_ == 0 && frames_.empty()) {
    end_ = pos_;
    done_ = true;
  }
  return out;
}

Content walk_content(BerCursor& cursor, const BerElement& octets,
                     const std::function<void(std::span<const std::uint8_t>)>& each,
                     const std::function<bool()>& wanted) {
  Content content;
  content.octets = octets;
  content.max_frames = BerCursor::MAX_DEPTH - cursor.depth();
  ContentReader reader(cursor.source(), octets, cursor.limit(), content.max_frames);
  std::vector<ContentMark>* marks = octets.tag.constructed ? &content.marks : nullptr;
  for (;;) {
    // Called here because next() passes no marks: it has to find a piece already open, or the
    // boundary would be crossed unmarked.
    if (!reader.done_ && reader.piece_left_ == 0 && !reader.to_piece(marks)) break;
    std::span<const std::uint8_t> run = reader.next();
    if (run.empty()) break;
    each(run);
    // Asked after each run, and only for a primitive content: the size, end and marks of a
    // constructed one are known only after walking all of it.
    if (wanted && !octets.tag.constructed && !wanted()) {
      // One piece: its header says where it ends, the rest need not be read.
      content.size = *octets.length;
      content.end = octets.content + *octets.length;
      cursor.skip_to_end(octets, content.end);
      return content;
    }
  }
  content.size = reader.position();
  content.end = reader.end_;
  cursor.skip_to_end(octets, content.end);
  return content;
}

void ContentSource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Written as a subtraction so that a large offset plus the length cannot overflow.
  if (offset > content_.size || out.size() > content_.size - offset) throw FormatError("read past the end of the data");
  if (out.empty()) return;
  // Go on from where the last read ended unless a mark is nearer.
  bool restart = !reader_ || offset < reader_->position();
  if (!restart && !content_.marks.empty()) {
    auto it = std::upper_bound(content_.marks.begin(), content_.marks.end(), offset,
                               [](std::uint64_t v, const ContentMark& m) { return v < m.content; });
    // With the reader at 10000 and marks at 0, 65536 and 131072, offset 140000 restarts from
    // 131072, while offset 50000 is reached by reading on.
    restart = it != content_.marks.begin() && std::prev(it)->content > reader_->position();
  }
  if (restart) {
    // The kept reader changes although the method is const, so calls on one object must not
    // overlap.
    reader_.emplace(base_, content_, offset);
  } else {
    while (reader_->position() < offset) {
      if (reader_->next(static_cast<std::size_t>(std::min<std::uint64_t>(offset - reader_->position(),
                                                                           ContentReader::BLOCK)))
              .empty()) {
        throw FormatError("read past the end of the data");
      }
    }
  }
  std::size_t done = 0;
  while (done < out.size()) {
    // A run is never longer than what is still missing from `out`, so the copy stays inside it.
    std::span<const std::uint8_t> run = reader_->next(out.size() - done);
    if (run.empty()) throw FormatError("read past the end of the data");
    std::copy(run.begin(), run.end(), out.begin() + static_cast<std::ptrdiff_t>(done));
    done += run.size();
  }
}

}  // namespace pdfsig
