// Incremental SHA-1 message digest (FIPS 180-4), built into the common library so that its
// users can hash without linking OpenSSL. One object hashes one message at a time; reset()
// starts the next.
#pragma once

#include <cstdint>

namespace kova {

class SHA1 {
 public:
  static constexpr int kDigestSize = 20;

  SHA1();
  virtual ~SHA1();

  // Starts a new message: initial chaining value, length 0, not computed, not corrupted.
  void reset();

  // Feeds `length` bytes of `data`. A length of 0 does nothing. Feeding a finished digest,
  // a negative length, a null `data` with a positive length or more than 2^64 - 1 bits in
  // total marks the object corrupted (a warning is logged for the bad arguments) and reads
  // nothing; digest() then answers false until reset().
  void input(const void* data, int length);

  // Writes the 20-byte digest into `out` and returns true; the first call finishes the
  // message, later calls write the same bytes again. Returns false and writes nothing when
  // the object is corrupted.
  bool digest(unsigned char* out);

 private:
  void process_message_block();
  void pad_message();
  // Compresses `blocks` consecutive 64-byte blocks into the chaining words.
  void compress(const unsigned char* data, uint64_t blocks);
  static uint32_t circular_shift(int bits, uint32_t word) {
    return (word << bits) | (word >> (32 - bits));
  }

  uint32_t h_[5];
  uint32_t length_low_;   // message length in bits, low half
  uint32_t length_high_;  // message length in bits, high half
  unsigned char message_block_[64];
  int message_block_index_;  // next free byte of message_block_, 0 to 64
  bool computed_;
  bool corrupted_;
};

}  // namespace kova
