// Layout of the compiled capture filter that RcfLib::FormatBuffer hands to the packet-capture
// component: this 20-byte header, then `length` bytes of classic packet-filter instructions,
// 8 bytes each (16-bit opcode, 8-bit true jump, 8-bit false jump, 32-bit operand). Every integer,
// in the header and in the instructions, is in the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova {

struct RcfFilterBlob {
  uint32_t vlan_id;    // 0 when the rule names no VLAN
  uint32_t vni;        // 0 when the rule names no VNI
  uint32_t reserved0;  // always 0
  uint32_t length;     // bytes of instructions after the header: instruction count x 8
  uint32_t reserved1;  // always 0
};

constexpr size_t kRcfFilterBlobHeaderSize = 20;
constexpr size_t kRcfFilterInstructionSize = 8;
static_assert(sizeof(RcfFilterBlob) == kRcfFilterBlobHeaderSize, "the header is five packed 32-bit words");

}  // namespace kova
