#include "common/aes128.h"

#include <array>

#include "common/detail/byte_order.h"

namespace kova {

using detail::load_be32;
using detail::store_be32;

namespace {

// The tables are derived at compile time from the field arithmetic that defines them
// (GF(2^8) modulo x^8 + x^4 + x^3 + x + 1), so there is no hand-copied constant to get wrong.

constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t gf_inverse(uint8_t x) {
  if (x == 0) return 0;
  // x^254 is the inverse in a field of 256 elements.
  uint8_t result = 1;
  uint8_t base = x;
  for (int e = 254; e > 0; e >>= 1) {
    if (e & 1) result = gf_mul(result, base);
    base = gf_mul(base, base);
  }
  return result;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (int i = 0; i < 256; ++i) {
    uint8_t b = gf_inverse(static_cast<uint8_t>(i));
    s[i] = static_cast<uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
  }
  return s;
}

constexpr uint32_t ror32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

struct Tables {
  uint32_t te[4][256];  // SubBytes and MixColumns of one state byte, one table per row
  uint32_t te4[256];    // SubBytes alone, the byte repeated in all four positions
};

constexpr Tables make_tables() {
  Tables t{};
  const std::array<uint8_t, 256> sbox = make_sbox();
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = sbox[i];
    const uint32_t te0 = (uint32_t(gf_mul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) |
                         uint32_t(gf_mul(s, 3));
    t.te[0][i] = te0;
    t.te[1][i] = ror32(te0, 8);
    t.te[2][i] = ror32(te0, 16);
    t.te[3][i] = ror32(te0, 24);
    t.te4[i] = uint32_t(s) * 0x01010101u;
  }
  return t;
}

constexpr Tables kTables = make_tables();

// Spot checks against the published S-box and first MixColumns table entries.
static_assert(make_sbox()[0x00] == 0x63 && make_sbox()[0x01] == 0x7c && make_sbox()[0x53] == 0xed &&
                  make_sbox()[0xff] == 0x16,
              "S-box");
static_assert(kTables.te[0][0x00] == 0xc66363a5u && kTables.te[0][0x01] == 0xf87c7c84u, "round table");

constexpr uint32_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

inline uint32_t sub_word(uint32_t w) {
  const uint32_t* s = kTables.te4;
  return (s[w >> 24] & 0xff000000u) ^ (s[(w >> 16) & 0xff] & 0x00ff0000u) ^
         (s[(w >> 8) & 0xff] & 0x0000ff00u) ^ (s[w & 0xff] & 0x000000ffu);
}

}  // namespace

void aes128_schedule(aes128* ctx, const unsigned char* key) {
  uint32_t* rk = ctx->round_keys;
  for (int i = 0; i < 4; ++i) rk[i] = load_be32(key + 4 * i);
  for (int i = 4; i < 44; ++i) {
    uint32_t temp = rk[i - 1];
    if (i % 4 == 0) temp = sub_word(ror32(temp, 24)) ^ (kRcon[i / 4 - 1] << 24);
    rk[i] = rk[i - 4] ^ temp;
  }
}

void aes128_encrypt(const aes128* ctx, const void* in, void* out) {
  const uint32_t* rk = ctx->round_keys;
  const auto& te0 = kTables.te[0];
  const auto& te1 = kTables.te[1];
  const auto& te2 = kTables.te[2];
  const auto& te3 = kTables.te[3];
  const auto& te4 = kTables.te4;
  const auto* src = static_cast<const unsigned char*>(in);

  // The whole block is read before anything is written, so `in` may equal `out`.
  uint32_t s0 = load_be32(src) ^ rk[0];
  uint32_t s1 = load_be32(src + 4) ^ rk[1];
  uint32_t s2 = load_be32(src + 8) ^ rk[2];
  uint32_t s3 = load_be32(src + 12) ^ rk[3];
  uint32_t t0, t1, t2, t3;

  for (int round = 1; round < 10; ++round) {
    rk += 4;
    t0 = te0[s0 >> 24] ^ te1[(s1 >> 16) & 0xff] ^ te2[(s2 >> 8) & 0xff] ^ te3[s3 & 0xff] ^ rk[0];
    t1 = te0[s1 >> 24] ^ te1[(s2 >> 16) & 0xff] ^ te2[(s3 >> 8) & 0xff] ^ te3[s0 & 0xff] ^ rk[1];
    t2 = te0[s2 >> 24] ^ te1[(s3 >> 16) & 0xff] ^ te2[(s0 >> 8) & 0xff] ^ te3[s1 & 0xff] ^ rk[2];
    t3 = te0[s3 >> 24] ^ te1[(s0 >> 16) & 0xff] ^ te2[(s1 >> 8) & 0xff] ^ te3[s2 & 0xff] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }

  // Final round: SubBytes, ShiftRows and AddRoundKey, no MixColumns.
  rk += 4;
  t0 = (te4[s0 >> 24] & 0xff000000u) ^ (te4[(s1 >> 16) & 0xff] & 0x00ff0000u) ^
       (te4[(s2 >> 8) & 0xff] & 0x0000ff00u) ^ (te4[s3 & 0xff] & 0x000000ffu) ^ rk[0];
  t1 = (te4[s1 >> 24] & 0xff000000u) ^ (te4[(s2 >> 16) & 0xff] & 0x00ff0000u) ^
       (te4[(s3 >> 8) & 0xff] & 0x0000ff00u) ^ (te4[s0 & 0xff] & 0x000000ffu) ^ rk[1];
  t2 = (te4[s2 >> 24] & 0xff000000u) ^ (te4[(s3 >> 16) & 0xff] & 0x00ff0000u) ^
       (te4[(s0 >> 8) & 0xff] & 0x0000ff00u) ^ (te4[s1 & 0xff] & 0x000000ffu) ^ rk[2];
  t3 = (te4[s3 >> 24] & 0xff000000u) ^ (te4[(s0 >> 16) & 0xff] & 0x00ff0000u) ^
       (te4[(s1 >> 8) & 0xff] & 0x0000ff00u) ^ (te4[s2 & 0xff] & 0x000000ffu) ^ rk[3];

  auto* dst = static_cast<unsigned char*>(out);
  store_be32(dst, t0);
  store_be32(dst + 4, t1);
  store_be32(dst + 8, t2);
  store_be32(dst + 12, t3);
}

}  // namespace kova
