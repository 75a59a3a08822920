// AES-128 encryption of single 16-byte blocks (FIPS 197, encryption direction only), built
// into the common library so that its users need not link OpenSSL for it. An expanded key is
// read-only while encrypting, so one key may serve several threads at once.
#pragma once

#include <cstdint>

namespace kova {

// The expanded key: 11 round keys of four words, each word four key-schedule bytes read as a
// big-endian number.
struct aes128 {
  uint32_t round_keys[44];
};

// Expands the 16 bytes at `key` into `ctx`. Reports nothing: every key is valid.
void aes128_schedule(aes128* ctx, const unsigned char* key);

// Encrypts the 16 bytes at `in` into the 16 bytes at `out`; `in` and `out` may be the same
// buffer. Reports nothing.
void aes128_encrypt(const aes128* ctx, const void* in, void* out);

}  // namespace kova
