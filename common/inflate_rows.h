// The zlib stream of an image's filtered rows (as PNG keeps them) checked on several threads:
// the stream is cut into parts at deflate block starts found by their headers, each part is
// inflated on its own thread (bytes that refer back into the part before are kept as references
// until that part is done), and the parts are joined in order: lengths, row filter bytes and
// the checksum are settled then. A cut that is not a real block start shows up as a part that
// does not end exactly where the next begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

struct ByteSpan {
  const unsigned char* data;
  std::size_t size;
};

// True only when the zlib stream held by `spans` (its pieces in order) inflates without error
// to exactly `rows` rows of 1 + `row_bytes` bytes, each row's first byte (its filter type) is
// at most 4, and the stream's checksum matches. False when it does not, and also when this way
// cannot tell (a stream too small to share out, parts that would not join): the caller then
// inflates in order, which decides. `threads`: 0 for up to four, else at most eight.
bool inflate_rows_sound(const std::vector<ByteSpan>& spans, std::uint64_t rows, std::uint64_t row_bytes,
                        int threads = 0);

}  // namespace quorvel
