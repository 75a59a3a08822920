/*
 * Hashes a message that arrives in pieces of varying size. input counts the bits, tops up a partly
 * filled 64-byte block and passes full blocks to compress, which folds them into the five chaining
 * words in h_. digest pads what is left in the block and writes h_ out in big-endian order. Bad or
 * late input marks the object corrupted, and only reset, which the constructor also runs, clears
 * that mark.
 */
#include "common/sha1.h"

#include <algorithm>
#include <cstring>

#include "common/detail/byte_order.h"
#include "common/log.h"

namespace kova {

using detail::load_be32;
using detail::store_be32;

SHA1::SHA1() { reset(); }

SHA1::~SHA1() = default;

void SHA1::reset() {
  h_[0] = 0x67452301u;
  h_[1] = 0xEFCDAB89u;
  h_[2] = 0x98BADCFEu;
  h_[3] = 0x10325476u;
  h_[4] = 0xC3D2E1F0u;
  length_low_ = 0;
  length_high_ = 0;
  message_block_index_ = 0;
  computed_ = false;
  corrupted_ = false;
}

void SHA1::input(const void* data, int length) {
  // Tested ahead of the state, so an empty piece changes nothing even with null data or after
  // digest.
  if (length == 0) return;
  if (length < 0 || data == nullptr) {
    KOVA_CORE_LOG(log_level::kWarning)
        .put("SHA1::input refused: %s (length %d); digest unavailable until reset",
             length < 0 ? "negative length" : "null data", length);
    corrupted_ = true;
    return;
  }
  if (computed_ || corrupted_) {
    corrupted_ = true;
    return;
  }

  // The bit length must stay below 2^64; a longer message cannot be padded.
  const uint64_t bits_so_far = (uint64_t(length_high_) << 32) | length_low_;
  const uint64_t added_bits = uint64_t(length) * 8;
  // Compared by subtraction because the sum itself could wrap. added_bits cannot, since an int
  // times 8 fits in 64 bits.
  if (added_bits > UINT64_MAX - bits_so_far) {
    corrupted_ = true;
    return;
  }
  const uint64_t bits = bits_so_far + added_bits;
  length_low_ = static_cast<uint32_t>(bits);
  length_high_ = static_cast<uint32_t>(bits >> 32);

  auto p = static_cast<const unsigned char*>(data);
  size_t left = static_cast<size_t>(length);
  // With 36 bytes buffered and 30 arriving, 28 complete the block, which is compressed, and the
  // last 2 start the next one.
  if (message_block_index_ > 0) {
    size_t take = std::min(left, size_t(64 - message_block_index_));
    std::memcpy(message_block_ + message_block_index_, p, take);
    message_block_index_ += static_cast<int>(take);
    p += take;
    left -= take;
    if (message_block_index_ == 64) process_message_block();
  }
  // Whole blocks are compressed straight from the caller's buffer.
  if (left >= 64) {
    compress(p, left / 64);
    p += left & ~size_t(63);
    left &= 63;
  }
  // Bytes can be left here only if the block is empty, either from the start or because the step
  // above filled and compressed it, so copying to its beginning overwrites nothing. The index is
  // thus below 64 between calls, which pad_message needs for its first byte.
  if (left > 0) {
    std::memcpy(message_block_, p, left);
    message_block_index_ = static_cast<int>(left);
  }
}

bool SHA1::digest(unsigned char* out) {
  if (corrupted_) return false;
  // Padding alters h_, so a second run would change the result; the flag also makes input refuse
  // more data.
  if (!computed_) {
    pad_message();
    computed_ = true;
  }
  for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, h_[i]);
  return true;
}

void SHA1::process_message_block() {
  compress(message_block_, 1);
  message_block_index_ = 0;
}

// Appends 0x80, zeros and the 64-bit length in the last 8 bytes of a block. After 55 message bytes
// the index is 56 and the length just fits; after 56 it is 57, so this block is zero-filled and
// compressed, and the length goes into a further one.
void SHA1::pad_message() {
  message_block_[message_block_index_++] = 0x80;
  if (message_block_index_ > 56) {
    std::memset(message_block_ + message_block_index_, 0, 64 - message_block_index_);
    process_message_block();
  }
  std::memset(message_block_ + message_block_index_, 0, 56 - message_block_index_);
  store_be32(message_block_ + 56, length_high_);
  store_be32(message_block_ + 60, length_low_);
  process_message_block();
}

// The 80 steps of FIPS 180-4 6.1.2, fully unrolled with a 16-word rolling schedule.
void SHA1::compress(const unsigned char* data, uint64_t blocks) {
  uint32_t a, b, c, d, e;
  uint32_t w[16];

// Modulo 16, the offsets 13, 8 and 2 mean t-3, t-8 and t-14, and slot t still holds word t-16
// until it is overwritten. Step 16 combines w[13], w[8], w[2] and w[0] into w[0].
#define KOVA_SHA1_W(t) \
  (w[(t) & 15] = circular_shift(1, w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15]))
// Only e and b change; the callers rotate the variable names instead of moving five values at each
// step.
#define KOVA_SHA1_STEP(f, k, wt, a, b, c, d, e)     \
  do {                                              \
    e += circular_shift(5, a) + (f) + (k) + (wt); \
    b = circular_shift(30, b);                    \
  } while (0)
// Takes c where a bit of b is 1 and d where it is 0, without needing a NOT.
#define KOVA_SHA1_F0(b, c, d) (d ^ (b & (c ^ d)))
#define KOVA_SHA1_F1(b, c, d) (b ^ c ^ d)
#define KOVA_SHA1_F2(b, c, d) ((b & c) | (d & (b | c)))
#define KOVA_SHA1_R0(t, a, b, c, d, e) \
  KOVA_SHA1_STEP(KOVA_SHA1_F0(b, c, d), 0x5A827999u, w[t] = load_be32(data + 4 * (t)), a, b, c, d, e)
#define KOVA_SHA1_R1(t, a, b, c, d, e) \
  KOVA_SHA1_STEP(KOVA_SHA1_F0(b, c, d), 0x5A827999u, KOVA_SHA1_W(t), a, b, c, d, e)
#define KOVA_SHA1_R2(t, a, b, c, d, e) \
  KOVA_SHA1_STEP(KOVA_SHA1_F1(b, c, d), 0x6ED9EBA1u, KOVA_SHA1_W(t), a, b, c, d, e)
#define KOVA_SHA1_R3(t, a, b, c, d, e) \
  KOVA_SHA1_STEP(KOVA_SHA1_F2(b, c, d), 0x8F1BBCDCu, KOVA_SHA1_W(t), a, b, c, d, e)
#define KOVA_SHA1_R4(t, a, b, c, d, e) \
  KOVA_SHA1_STEP(KOVA_SHA1_F1(b, c, d), 0xCA62C1D6u, KOVA_SHA1_W(t), a, b, c, d, e)
// After five steps the names are back in their first order, so groups can follow one another with
// the same arguments.
#define KOVA_SHA1_FIVE(R, t)     \
  R((t), a, b, c, d, e);         \
  R((t) + 1, e, a, b, c, d);     \
  R((t) + 2, d, e, a, b, c);     \
  R((t) + 3, c, d, e, a, b);     \
  R((t) + 4, b, c, d, e, a)

  for (; blocks > 0; --blocks, data += 64) {
    a = h_[0];
    b = h_[1];
    c = h_[2];
    d = h_[3];
    e = h_[4];
    KOVA_SHA1_FIVE(KOVA_SHA1_R0, 0);
    KOVA_SHA1_FIVE(KOVA_SHA1_R0, 5);
    KOVA_SHA1_FIVE(KOVA_SHA1_R0, 10);
    // This group is written out because step 15 still loads a word from data, while 16 to 19 take
    // theirs from the schedule.
    KOVA_SHA1_R0(15, a, b, c, d, e);
    KOVA_SHA1_R1(16, e, a, b, c, d);
    KOVA_SHA1_R1(17, d, e, a, b, c);
    KOVA_SHA1_R1(18, c, d, e, a, b);
    KOVA_SHA1_R1(19, b, c, d, e, a);
    KOVA_SHA1_FIVE(KOVA_SHA1_R2, 20);
    KOVA_SHA1_FIVE(KOVA_SHA1_R2, 25);
    KOVA_SHA1_FIVE(KOVA_SHA1_R2, 30);
    KOVA_SHA1_FIVE(KOVA_SHA1_R2, 35);
    KOVA_SHA1_FIVE(KOVA_SHA1_R3, 40);
    KOVA_SHA1_FIVE(KOVA_SHA1_R3, 45);
    KOVA_SHA1_FIVE(KOVA_SHA1_R3, 50);
    KOVA_SHA1_FIVE(KOVA_SHA1_R3, 55);
    KOVA_SHA1_FIVE(KOVA_SHA1_R4, 60);
    KOVA_SHA1_FIVE(KOVA_SHA1_R4, 65);
    KOVA_SHA1_FIVE(KOVA_SHA1_R4, 70);
    KOVA_SHA1_FIVE(KOVA_SHA1_R4, 75);
    // 80 is a multiple of five, so each variable is back in its own role and adds to its matching
    // word.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
  }

#undef KOVA_SHA1_FIVE
#undef KOVA_SHA1_R4
#undef KOVA_SHA1_R3
#undef KOVA_SHA1_R2
#undef KOVA_SHA1_R1
#undef KOVA_SHA1_R0
#undef KOVA_SHA1_F2
#undef KOVA_SHA1_F1
#undef KOVA_SHA1_F0
#undef KOVA_SHA1_STEP
#undef KOVA_SHA1_W
}

}  // namespace kova
