#include "common/inflate_rows.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace quorvel {
namespace {

constexpr std::uint32_t kWindow = 32768;
constexpr std::size_t kChunk = 1 << 15;                     // inflated bytes settled at a time
constexpr std::size_t kPrefixLimit = std::size_t{1} << 22;  // bytes kept as references at most
constexpr std::size_t kTrialLimit = std::size_t{1} << 20;   // output of a block tried as a start
constexpr int kTrials = 32;                                 // block starts tried per part at most
constexpr std::uint64_t kMinPartBytes = 1 << 20;            // compressed bytes per part at least
constexpr std::size_t kSearchBytes = 1 << 17;               // where a part looks for a block start
constexpr int kMaxThreads = 8;
// Each part holds its start, still unresolved, until the join: four parts keep that memory small
// and still check a large picture several times faster than one.
constexpr int kDefaultThreads = 4;

// ---- The compressed stream, spread over several pieces, read as bits (least significant first).

struct Stream {
  std::vector<ByteSpan> spans;
  std::vector<std::uint64_t> starts;  // offset of each piece in the whole stream
  std::uint64_t size = 0;
};

class Bits {
 public:
  Bits(const Stream& stream, std::uint64_t bit) : s_(&stream) {
    const std::uint64_t byte = bit / 8;
    if (byte < s_->size) {
      span_ = static_cast<std::size_t>(std::upper_bound(s_->starts.begin(), s_->starts.end(), byte) - s_->starts.begin()) - 1;
      p_ = s_->spans[span_].data + (byte - s_->starts[span_]);
    } else {
      span_ = s_->spans.size() - 1;
      p_ = s_->spans[span_].data + s_->spans[span_].size;
      phantom_ = byte - s_->size;
    }
    end_ = s_->spans[span_].data + s_->spans[span_].size;
    refill();
    drop(static_cast<unsigned>(bit % 8));
  }

  // At least 56 bits in the buffer. Bits above `count_` are zero or the true next bits, so
  // whole words can be or-ed in.
  void refill() {
    if (end_ - p_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p_, 8);
      buf_ |= word << count_;
      p_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      if (p_ == end_ && span_ + 1 < s_->spans.size()) {
        ++span_;
        p_ = s_->spans[span_].data;
        end_ = p_ + s_->spans[span_].size;
        continue;
      }
      if (p_ == end_) {
        ++phantom_;  // past the end: zero bits, noticed by `overran`
      } else {
        buf_ |= std::uint64_t{*p_++} << count_;
      }
      count_ += 8;
    }
  }
  void need(unsigned n) {
    if (count_ < n) refill();
  }
  std::uint64_t peek() const { return buf_; }
  void drop(unsigned n) {
    buf_ >>= n;
    count_ -= n;
  }
  std::uint32_t take(unsigned n) {
    need(n);
    const auto v = static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << n) - 1));
    drop(n);
    return v;
  }
  void align() { drop(count_ % 8); }
  std::uint64_t position() const {
    const std::uint64_t byte = s_->starts[span_] + static_cast<std::uint64_t>(p_ - s_->spans[span_].data) + phantom_;
    return byte * 8 - count_;
  }
  bool overran() const { return position() > s_->size * 8; }

 private:
  const Stream* s_;
  std::size_t span_ = 0;
  const unsigned char* p_ = nullptr;
  const unsigned char* end_ = nullptr;
  std::uint64_t phantom_ = 0;
  std::uint64_t buf_ = 0;
  unsigned count_ = 0;
};

// ---- Huffman decoding tables: a primary table on the low bits, subtables for longer codes.

enum : std::uint8_t { kLiteral = 0, kBase = 0x10, kEnd = 0x20, kSub = 0x40, kBad = 0x80 };

struct Entry {
  std::uint16_t value = 0;
  std::uint8_t bits = 0;
  std::uint8_t op = kBad;
};

enum class Kind { Codes, Lengths, Distances };

constexpr std::array<std::uint16_t, 29> kLengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase{1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                      33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct Table {
  std::vector<Entry> entries;
  unsigned primary = 0;
  unsigned sub = 0;

  // The entry for the next code (bits consumed from `in`); the caller checks `op`.
  Entry decode(Bits& in) const {
    Entry e = entries[in.peek() & ((1u << primary) - 1)];
    if (e.op == kSub) {
      in.drop(primary);
      e = entries[e.value + (in.peek() & ((1u << sub) - 1))];
    }
    in.drop(e.bits);
    return e;
  }
};

Entry symbol_entry(Kind kind, unsigned symbol, unsigned bits) {
  Entry e;
  e.bits = static_cast<std::uint8_t>(bits);
  if (kind == Kind::Codes || (kind == Kind::Lengths && symbol < 256)) {
    e.value = static_cast<std::uint16_t>(symbol);
    e.op = kLiteral;
  } else if (kind == Kind::Lengths && symbol == 256) {
    e.op = kEnd;
  } else if (kind == Kind::Lengths && symbol < 286) {
    e.value = kLengthBase[symbol - 257];
    e.op = static_cast<std::uint8_t>(kBase | kLengthExtra[symbol - 257]);
  } else if (kind == Kind::Distances && symbol < 30) {
    e.value = kDistanceBase[symbol];
    e.op = static_cast<std::uint8_t>(kBase | kDistanceExtra[symbol]);
  } else {
    e.op = kBad;  // lengths 286-287, distances 30-31
  }
  return e;
}

// Canonical codes from code lengths, refused exactly as zlib refuses them: over-subscribed,
// or incomplete unless a lone length-1 code of lengths or distances. No codes at all gives a
// table where every code is invalid.
bool build(Table& t, const std::uint8_t* lengths, unsigned n, Kind kind, unsigned primary) {
  std::array<unsigned, 16> count{};
  for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
  count[0] = 0;
  unsigned max = 15;
  while (max > 0 && count[max] == 0) --max;
  t.primary = std::max(1u, std::min(primary, max));
  t.sub = max > t.primary ? max - t.primary : 0;
  t.entries.assign(std::size_t{1} << t.primary, Entry{});
  if (max == 0) return kind != Kind::Codes;
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left <<= 1;
    left -= static_cast<int>(count[len]);
    if (left < 0) return false;
  }
  if (left > 0 && (kind == Kind::Codes || max != 1)) return false;
  std::array<unsigned, 16> next{};
  for (unsigned len = 1, code = 0; len <= 15; ++len) {
    next[len] = code;
    code = (code + count[len]) << 1;
  }
  const unsigned pmask = (1u << t.primary) - 1;
  for (unsigned symbol = 0; symbol < n; ++symbol) {
    const unsigned len = lengths[symbol];
    if (len == 0) continue;
    const unsigned code = next[len]++;
    unsigned reversed = 0;
    for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
    if (len <= t.primary) {
      const Entry e = symbol_entry(kind, symbol, len);
      for (unsigned i = reversed; i <= pmask; i += 1u << len) t.entries[i] = e;
      continue;
    }
    const unsigned low = reversed & pmask;
    if (t.entries[low].op != kSub) {
      Entry link;
      link.op = kSub;
      link.value = static_cast<std::uint16_t>(t.entries.size());
      t.entries[low] = link;
      t.entries.resize(t.entries.size() + (std::size_t{1} << t.sub));
    }
    const Entry e = symbol_entry(kind, symbol, len - t.primary);
    const std::size_t base = t.entries[low].value;
    for (unsigned i = reversed >> t.primary; i < (1u << t.sub); i += 1u << (len - t.primary)) t.entries[base + i] = e;
  }
  return true;
}

const std::pair<Table, Table>& fixed_tables() {
  static const std::pair<Table, Table> tables = [] {
    std::array<std::uint8_t, 288> lengths{};
    for (unsigned i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    std::array<std::uint8_t, 32> distances{};
    distances.fill(5);
    std::pair<Table, Table> t;
    build(t.first, lengths.data(), 288, Kind::Lengths, 10);
    build(t.second, distances.data(), 32, Kind::Distances, 8);
    return t;
  }();
  return tables;
}

// Reads a dynamic block's code tables; false on anything zlib refuses.
bool read_dynamic(Bits& in, Table& lengths_table, Table& distances_table) {
  in.need(14);
  const unsigned nlen = in.take(5) + 257;
  const unsigned ndist = in.take(5) + 1;
  const unsigned ncode = in.take(4) + 4;
  if (nlen > 286 || ndist > 30) return false;
  static constexpr std::array<std::uint8_t, 19> kOrder{16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::array<std::uint8_t, 19> code_lengths{};
  for (unsigned i = 0; i < ncode; ++i) code_lengths[kOrder[i]] = static_cast<std::uint8_t>(in.take(3));
  Table codes;
  if (!build(codes, code_lengths.data(), 19, Kind::Codes, 7)) return false;
  std::array<std::uint8_t, 320> lengths{};
  for (unsigned i = 0; i < nlen + ndist;) {
    in.need(16);
    const Entry e = codes.decode(in);
    if (e.op == kBad) return false;
    const unsigned symbol = e.value;
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    unsigned repeat = 0;
    std::uint8_t value = 0;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + in.take(2);
    } else if (symbol == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (i + repeat > nlen + ndist) return false;
    while (repeat--) lengths[i++] = value;
  }
  if (lengths[256] == 0) return false;
  return build(lengths_table, lengths.data(), nlen, Kind::Lengths, 10) &&
         build(distances_table, lengths.data() + nlen, ndist, Kind::Distances, 8);
}

// Which places in a row (offsets modulo the row's stride) hold only bytes of at most 4 within
// a part: where its rows start is known only once the parts before it are done. Once a whole
// row's worth of bytes is in, only the few places still possible are followed.
class RowPlaces {
 public:
  explicit RowPlaces(std::size_t stride) : ok_(stride, 1) {}

  // Bytes at part offsets [at, at + n); calls come in order.
  void mark(std::uint64_t at, const std::uint8_t* bytes, std::size_t n) {
    if (!sparse_) {
      dense(at, bytes, n);
      seen_ += n;
      if (seen_ >= ok_.size()) {
        for (std::size_t c = 0; c < ok_.size(); ++c) {
          if (ok_[c]) open_.push_back(static_cast<std::uint32_t>(c));
        }
        sparse_ = true;
      }
      return;
    }
    const std::size_t stride = ok_.size();
    const std::size_t from = static_cast<std::size_t>(at % stride);
    std::size_t kept = 0;
    for (const std::uint32_t c : open_) {
      bool ok = true;
      for (std::size_t k = (c + stride - from) % stride; k < n; k += stride) {
        if (bytes[k] > 4) {
          ok = false;
          break;
        }
      }
      if (ok) {
        open_[kept++] = c;
      } else {
        ok_[c] = 0;
      }
    }
    open_.resize(kept);
  }
  // The part's start, settled after the rest.
  void mark_start(const std::uint8_t* bytes, std::size_t n) { dense(0, bytes, n); }
  bool ok(std::size_t place) const { return ok_[place] != 0; }

 private:
  void dense(std::uint64_t at, const std::uint8_t* bytes, std::size_t n) {
    const std::size_t stride = ok_.size();
    std::size_t place = static_cast<std::size_t>(at % stride);
    while (n > 0) {
      const std::size_t run = std::min(n, stride - place);
      std::uint8_t* ok = ok_.data() + place;
      for (std::size_t k = 0; k < run; ++k) ok[k] &= static_cast<std::uint8_t>(bytes[k] <= 4);
      bytes += run;
      n -= run;
      place = 0;
    }
  }

  std::vector<std::uint8_t> ok_;
  std::vector<std::uint32_t> open_;
  std::uint64_t seen_ = 0;
  bool sparse_ = false;
};

// ---- One part of the stream, inflated on its own thread.

struct Part {
  std::uint64_t start = 0;  // bit where its first block starts
  std::uint64_t stop = 0;   // bit where the next part's first block starts (the last: none)
  bool last = false;
  bool first = false;

  // Results.
  bool ok = false;
  std::uint64_t length = 0;
  std::vector<std::uint16_t> prefix;  // bytes, or 256 + place in the window before the part
  std::uint64_t prefix_length = 0;    // the part's start held in `prefix`
  bool settled = false;               // later bytes all known (then `window` is its last 32 KiB)
  std::vector<std::uint8_t> window;
  std::uint32_t adler_rest = 1;      // of the bytes after the prefix
  std::optional<RowPlaces> rows;     // per place in a row: every byte there is at most 4
  std::uint32_t trailer = 0;         // the stream's checksum (last part)
};

class Inflater {
 public:
  // `limit`: more output than this is wrong whatever else happens.
  // `prefix_limit`: output kept as references at most.
  Inflater(const Stream& stream, Part& part, std::size_t stride, std::uint64_t limit,
           std::size_t prefix_limit = kPrefixLimit)
      : in_(stream, part.start), part_(part), limit_(limit), prefix_limit_(prefix_limit) {
    part_.rows.emplace(stride);
    if (part_.first) {
      known_ = true;
      buf_.resize(kWindow + kChunk + 512);
    }
  }

  // Inflates blocks until the part's stop (or the stream's end for the last part).
  bool run(std::size_t max_blocks = SIZE_MAX) {
    for (std::size_t blocks = 0;; ++blocks) {
      if (!known_ && (part_.prefix.size() - last_reference_end_ >= kWindow)) settle();
      if (!known_ && part_.prefix.size() > prefix_limit_) return false;
      const std::uint64_t at = in_.position();
      if (!part_.last && at == part_.stop) break;
      if (!part_.last && at > part_.stop) return false;
      if (blocks == max_blocks) {
        in_.need(3);
        return ((in_.peek() >> 1) & 3) != 3;  // a block type that exists comes next
      }
      in_.need(3);
      const bool final_block = in_.take(1) != 0;
      const unsigned type = in_.take(2);
      bool ok = false;
      if (type == 0) {
        ok = stored();
      } else if (type == 1) {
        ok = known_ ? codes<true>(fixed_tables().first, fixed_tables().second)
                    : codes<false>(fixed_tables().first, fixed_tables().second);
      } else if (type == 2) {
        ok = read_dynamic(in_, lengths_, distances_) &&
             (known_ ? codes<true>(lengths_, distances_) : codes<false>(lengths_, distances_));
      }
      if (!ok || in_.overran()) return false;
      if (final_block) {
        if (!part_.last) return false;
        in_.align();
        std::uint32_t trailer = 0;
        for (int i = 0; i < 4; ++i) trailer = (trailer << 8) | in_.take(8);
        if (in_.overran()) return false;
        part_.trailer = trailer;
        break;
      }
    }
    finish();
    return true;
  }

 private:
  // The last 32 KiB of output are known: later bytes can only refer to known bytes.
  void settle() {
    known_ = true;
    part_.prefix_length = part_.prefix.size();
    buf_.resize(kWindow + kChunk + 512);
    const std::uint16_t* tail = part_.prefix.data() + part_.prefix.size() - kWindow;
    for (std::uint32_t i = 0; i < kWindow; ++i) buf_[i] = static_cast<std::uint8_t>(tail[i]);
    pos_ = settled_ = kWindow;
    base_ = part_.prefix_length - kWindow;
  }

  // Settles the bytes written since the last time and keeps the last 32 KiB as history; false
  // once the part has read past the stream's end or written more than the whole image.
  bool flush() {
    const std::size_t n = pos_ - settled_;
    if (n > 0) {
      part_.adler_rest = static_cast<std::uint32_t>(adler32(part_.adler_rest, buf_.data() + settled_, static_cast<uInt>(n)));
      part_.rows->mark(base_ + settled_, buf_.data() + settled_, n);
    }
    if (pos_ > kWindow) {
      std::memmove(buf_.data(), buf_.data() + pos_ - kWindow, kWindow);
      base_ += pos_ - kWindow;
      pos_ = kWindow;
    }
    settled_ = pos_;
    return !in_.overran() && base_ + pos_ <= limit_;
  }

  void finish() {
    if (known_) {
      (void)flush();
      part_.length = base_ + pos_;
      part_.settled = true;
      const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, part_.length));
      part_.window.assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos_ - keep), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      if (part_.first) part_.prefix_length = 0;
    } else {
      part_.length = part_.prefix.size();
      part_.prefix_length = part_.prefix.size();
    }
    part_.ok = true;
  }

  bool put(std::uint8_t byte) {
    if (known_) {
      if (pos_ >= kWindow + kChunk && !flush()) return false;
      buf_[pos_++] = byte;
      return true;
    }
    room_for(1);
    part_.prefix.push_back(byte);
    return part_.prefix.size() <= prefix_limit_;
  }

  bool stored() {
    in_.align();
    const std::uint32_t length = in_.take(16);
    const std::uint32_t check = in_.take(16);
    if (length != (~check & 0xFFFFu)) return false;
    for (std::uint32_t i = 0; i < length; ++i) {
      if (!put(static_cast<std::uint8_t>(in_.take(8)))) return false;
    }
    return !in_.overran();
  }

  // Codes of a compressed block up to its end; `Known`: output as bytes, else as references.
  template <bool Known>
  bool codes(const Table& lengths, const Table& distances) {
    while (true) {
      in_.need(48);
      Entry e = lengths.decode(in_);
      if (e.op == kLiteral) {
        if constexpr (Known) {
          // Room for this literal, one more and a match: the buffer has slack past the chunk.
          if (pos_ >= kWindow + kChunk && !flush()) return false;
          buf_[pos_++] = static_cast<std::uint8_t>(e.value);
          // At least 33 bits are left: a second code needs no refill.
          e = lengths.decode(in_);
          if (e.op == kLiteral) {
            buf_[pos_++] = static_cast<std::uint8_t>(e.value);
            continue;
          }
          in_.need(33);
        } else {
          room_for(1);
          part_.prefix.push_back(e.value);
          if (part_.prefix.size() > prefix_limit_) return false;
          continue;
        }
      }
      if (e.op == kEnd) return true;
      if (e.op == kBad) return false;
      const unsigned extra = e.op & 0x0F;
      const unsigned length = e.value + static_cast<unsigned>(in_.peek() & ((1u << extra) - 1));
      in_.drop(extra);
      const Entry d = distances.decode(in_);
      if (d.op == kBad) return false;
      const unsigned dextra = d.op & 0x0F;
      const std::uint32_t distance = d.value + static_cast<std::uint32_t>(in_.peek() & ((1u << dextra) - 1));
      in_.drop(dextra);
      if constexpr (Known) {
        if (pos_ >= kWindow + kChunk && !flush()) return false;
        if (distance > base_ + pos_) return false;  // before the stream's start
        std::uint8_t* out = buf_.data() + pos_;
        const std::uint8_t* from = out - distance;
        if (distance >= 8) {
          for (unsigned i = 0; i < length; i += 8) std::memcpy(out + i, from + i, 8);
        } else {
          for (unsigned i = 0; i < length; ++i) out[i] = from[i];
        }
        pos_ += length;
      } else {
        auto& prefix = part_.prefix;
        const std::int64_t size = static_cast<std::int64_t>(prefix.size());
        if (static_cast<std::int64_t>(distance) > size + kWindow || prefix.size() > prefix_limit_) return false;
        room_for(length);
        for (unsigned i = 0; i < length; ++i) {
          const std::int64_t from = size + i - distance;
          std::uint16_t v;
          if (from >= 0) {
            v = prefix[static_cast<std::size_t>(from)];
          } else {
            v = static_cast<std::uint16_t>(256 + (kWindow + from));
          }
          if (v >= 256) last_reference_end_ = static_cast<std::size_t>(size + i + 1);
          prefix.push_back(v);
        }
      }
    }
  }

  // Every part's prefix is held until the join, so it grows by a quarter at a time rather than
  // doubling: the memory left unused is then a small share of what the parts hold.
  void room_for(std::size_t n) {
    auto& prefix = part_.prefix;
    if (prefix.size() + n <= prefix.capacity()) return;
    prefix.reserve(std::max({prefix.size() + n, prefix.capacity() + prefix.capacity() / 4, std::size_t{4096}}));
  }

  Bits in_;
  Part& part_;
  std::uint64_t limit_;
  std::size_t prefix_limit_;
  Table lengths_, distances_;
  bool known_ = false;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, settled_ = 0;
  std::uint64_t base_ = 0;  // part offset of buf_[0]
  std::size_t last_reference_end_ = 0;
};

// ---- Finding a block start near a bit: a dynamic block header that builds valid tables and
// whose block inflates (against an unknown window) to its end, followed by a sane header.

// Whether the 3-bit code length code lengths at `bit` (after the 17 header bits) are complete.
bool plausible_header(std::uint64_t bits17, std::uint64_t cl_bits) {
  if ((bits17 & 7) != 4) return false;  // not final, dynamic
  if (((bits17 >> 3) & 31) > 29 || ((bits17 >> 8) & 31) > 29) return false;
  const unsigned ncode = static_cast<unsigned>((bits17 >> 13) & 15) + 4;
  int left = 1 << 7;
  for (unsigned i = 0; i < ncode; ++i) {
    const unsigned len = static_cast<unsigned>((cl_bits >> (3 * i)) & 7);
    if (len) left -= 1 << (7 - len);
  }
  return left == 0;
}

std::optional<std::uint64_t> find_block(const Stream& stream, std::uint64_t from_bit, std::uint64_t limit_bit,
                                        std::size_t stride) {
  // A contiguous copy of the bytes to search, so headers can be read at any bit cheaply.
  const std::uint64_t first_byte = from_bit / 8;
  const std::uint64_t last_byte = std::min(stream.size, limit_bit / 8 + 16);
  if (last_byte <= first_byte + 16) return std::nullopt;
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(last_byte - first_byte) + 8, 0);
  {
    std::uint64_t at = first_byte;
    std::size_t k = static_cast<std::size_t>(std::upper_bound(stream.starts.begin(), stream.starts.end(), at) - stream.starts.begin()) - 1;
    while (at < last_byte) {
      const ByteSpan& sp = stream.spans[k];
      const std::uint64_t off = at - stream.starts[k];
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sp.size - off, last_byte - at));
      std::memcpy(copy.data() + (at - first_byte), sp.data + off, n);
      at += n;
      ++k;
    }
  }
  const auto load = [&](std::uint64_t bit) {
    std::uint64_t word;
    std::memcpy(&word, copy.data() + bit / 8, 8);
    return word >> (bit % 8);
  };
  const std::uint64_t end = (last_byte - first_byte - 16) * 8;
  int trials = 0;
  Table lengths, distances;
  for (std::uint64_t b = from_bit - first_byte * 8; b < end && trials < kTrials; ++b) {
    if (!plausible_header(load(b), load(b + 17))) continue;
    // Code tables that build: most chance headers fail here, cheaply.
    Bits header(stream, first_byte * 8 + b + 3);
    if (!read_dynamic(header, lengths, distances)) continue;
    // Try it: the block must inflate to its end and the next header must be a real one. The
    // tries are bounded, so data made to look like blocks everywhere costs little.
    ++trials;
    Part trial;
    trial.start = first_byte * 8 + b;
    trial.stop = UINT64_MAX;
    trial.last = true;
    Inflater inflater(stream, trial, stride, UINT64_MAX, kTrialLimit);
    if (inflater.run(1)) return trial.start;
  }
  return std::nullopt;
}

// Runs `task(0..n-1)`, each on a thread of its own (the last on this one); false when no
// thread could be had for one of them.
template <typename Task>
bool on_threads(std::size_t n, Task&& task) {
  std::vector<std::thread> threads;
  bool started = true;
  try {
    for (std::size_t i = 0; i + 1 < n; ++i) threads.emplace_back([&task, i] { task(i); });
  } catch (const std::system_error&) {
    started = false;
  }
  if (started && n > 0) task(n - 1);
  for (std::thread& t : threads) t.join();
  return started;
}

int thread_count(int wanted) {
  if (wanted > 0) return std::min(wanted, kMaxThreads);
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kDefaultThreads);
}

}  // namespace

bool inflate_rows_sound(const std::vector<ByteSpan>& spans, std::uint64_t rows, std::uint64_t row_bytes, int threads) {
  Stream stream;
  for (const ByteSpan& s : spans) {
    if (s.size == 0) continue;
    stream.spans.push_back(s);
    stream.starts.push_back(stream.size);
    stream.size += s.size;
  }
  const std::uint64_t stride = row_bytes + 1;
  const std::uint64_t total = rows * stride;
  if (stream.size < 2 * kMinPartBytes || rows == 0 || stride > (std::uint64_t{1} << 30)) return false;
  const int count = static_cast<int>(std::min<std::uint64_t>(thread_count(threads), stream.size / kMinPartBytes));
  if (count < 2) return false;

  // The zlib header: deflate with a 32 KiB window, no preset dictionary.
  Bits header(stream, 0);
  const unsigned cmf = header.take(8);
  const unsigned flg = header.take(8);
  if ((cmf & 15) != 8 || (cmf >> 4) != 7 || (flg & 0x20) != 0 || ((cmf << 8) | flg) % 31 != 0) return false;

  // Block starts near evenly spaced bits, found on all threads at once.
  std::vector<Part> parts(static_cast<std::size_t>(count));
  std::vector<std::optional<std::uint64_t>> found(parts.size());
  found[0] = 16;
  if (!on_threads(static_cast<std::size_t>(count) - 1, [&](std::size_t k) {
        const std::uint64_t i = k + 1;
        const std::uint64_t from = stream.size * 8 / static_cast<std::uint64_t>(count) * i;
        found[i] = find_block(stream, from, from + kSearchBytes * 8, static_cast<std::size_t>(stride));
      })) {
    return false;
  }
  std::vector<Part> used;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i] || (!used.empty() && *found[i] <= used.back().start)) continue;
    Part p;
    p.start = *found[i];
    p.first = used.empty();
    used.push_back(std::move(p));
  }
  if (used.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < used.size(); ++i) used[i].stop = used[i + 1].start;
  used.back().last = true;

  if (!on_threads(used.size(), [&](std::size_t i) {
        Inflater(stream, used[i], static_cast<std::size_t>(stride), total).run();
      })) {
    return false;
  }

  // Join the parts in order: references resolved, lengths, row filters, checksum.
  std::uint64_t offset = 0;
  std::uint32_t adler = 1;
  std::vector<std::uint8_t> window;
  std::vector<std::uint8_t> resolved;
  for (Part& p : used) {
    if (!p.ok) return false;
    if (!p.first) {
      if (offset < kWindow || window.size() != kWindow) return false;
      resolved.resize(p.prefix.size());
      for (std::size_t k = 0; k < p.prefix.size(); ++k) {
        const std::uint16_t v = p.prefix[k];
        resolved[k] = v < 256 ? static_cast<std::uint8_t>(v) : window[v - 256];
      }
      const std::size_t n = static_cast<std::size_t>(p.prefix_length);
      const auto prefix_adler = static_cast<std::uint32_t>(adler32(1, resolved.data(), static_cast<uInt>(n)));
      p.rows->mark_start(resolved.data(), n);
      const std::uint64_t rest = p.length - p.prefix_length;
      const std::uint32_t part_adler =
          p.settled ? static_cast<std::uint32_t>(adler32_combine(prefix_adler, p.adler_rest, static_cast<z_off_t>(rest)))
                    : prefix_adler;
      adler = static_cast<std::uint32_t>(adler32_combine(adler, part_adler, static_cast<z_off_t>(p.length)));
      if (!p.settled) {
        // Still references at its end: its window comes from the one before and its bytes.
        window.insert(window.end(), resolved.begin(), resolved.begin() + static_cast<std::ptrdiff_t>(n));
        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(window.size(), kWindow)));
      } else {
        window = std::move(p.window);
      }
    } else {
      adler = p.adler_rest;
      window = std::move(p.window);
    }
    // Rows start where the whole output's offset is a multiple of the stride.
    const std::size_t place = static_cast<std::size_t>((stride - offset % stride) % stride);
    if (!p.rows->ok(place)) return false;
    offset += p.length;
    std::vector<std::uint16_t>().swap(p.prefix);
  }
  return offset == total && adler == used.back().trailer;
}

}  // namespace quorvel
