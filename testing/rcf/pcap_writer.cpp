/*
 * Assembles frames as byte strings from the inside out: the transport part is built first, because
 * the IPv4 header needs its length, and the Ethernet header is put in front. The writer hands
 * finished frames to libpcap and holds two handles, one describing the link type and one for the
 * open file, which are released together.
 */
#include "testing/rcf/pcap_writer.h"

#include <pcap/pcap.h>

#include <stdexcept>

namespace kova {
namespace testing {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// Network byte order, high byte first: 0x1234 becomes 12 34.
void Put16(std::string& out, uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

void Put32(std::string& out, uint32_t value) {
  Put16(out, static_cast<uint16_t>(value >> 16));
  Put16(out, static_cast<uint16_t>(value & 0xffff));
}

std::string Ethernet(uint16_t vlan_id) {
  // The explicit length is needed because the addresses contain zero bytes, which would end a
  // plain C string.
  std::string out("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01", 12);
  if (vlan_id != 0) {
    Put16(out, 0x8100);
    // The tag keeps the 12-bit VLAN number and leaves the priority bits 0: VLAN 5 gives 81 00 00
    // 05.
    Put16(out, vlan_id & 0x0fff);
  }
  Put16(out, 0x0800);
  return out;
}

std::string Ipv4(const TestFrameOptions& options, uint8_t protocol, size_t transport_length) {
  std::string out;
  Put16(out, 0x4500);
  Put16(out, static_cast<uint16_t>(20 + transport_length));
  Put16(out, 0x1234);  // id
  Put16(out, 0x4000);  // don't fragment
  out += static_cast<char>(64);
  out += static_cast<char>(protocol);
  Put16(out, 0);  // checksum, filled below
  Put32(out, options.source_ip);
  Put32(out, options.destination_ip);
  uint32_t sum = 0;
  // The checksum field must still be 0 while the 16-bit words are added. Carries are folded back
  // in, then the sum is inverted: the default addresses with a bare 20-byte TCP header sum to
  // 0xeb65, which gives 0x149a.
  for (size_t i = 0; i < out.size(); i += 2) {
    sum += (static_cast<uint8_t>(out[i]) << 8) | static_cast<uint8_t>(out[i + 1]);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint16_t checksum = static_cast<uint16_t>(~sum);
  out[10] = static_cast<char>(checksum >> 8);
  out[11] = static_cast<char>(checksum & 0xff);
  return out;
}

}  // namespace

std::string TcpFrame(const TestFrameOptions& options) {
  const size_t header = options.tcp_header_length;
  if (header < 20 || header > 60 || header % 4 != 0) {
    throw std::invalid_argument("TcpFrame: the TCP header length must be 20 to 60, a multiple of 4");
  }
  std::string tcp;
  Put16(tcp, options.source_port);
  Put16(tcp, options.destination_port);
  Put32(tcp, 1000);  // sequence
  Put32(tcp, 2000);  // acknowledgement
  // The upper four bits count 32-bit words, which is why the length must be a multiple of 4 and at
  // most 60: 20 bytes give 0x50, 60 give 0xf0.
  tcp += static_cast<char>((header / 4) << 4);
  tcp += static_cast<char>(0x18);  // PSH, ACK
  Put16(tcp, 65535);  // window
  Put32(tcp, 0);      // checksum (not checked by filters), urgent pointer
  tcp.append(header - 20, '\x01');
  tcp += options.payload;
  return Ethernet(options.vlan_id) + Ipv4(options, kTcp, tcp.size()) + tcp;
}

std::string UdpFrame(const TestFrameOptions& options) {
  std::string udp;
  Put16(udp, options.source_port);
  Put16(udp, options.destination_port);
  // The UDP length includes its own header, so 5 payload bytes give 13.
  Put16(udp, static_cast<uint16_t>(8 + options.payload.size()));
  // In IPv4 a UDP checksum of 0 means that none was computed.
  Put16(udp, 0);
  udp += options.payload;
  return Ethernet(options.vlan_id) + Ipv4(options, kUdp, udp.size()) + udp;
}

PcapWriter::PcapWriter(const std::string& path) {
  handle_ = pcap_open_dead(DLT_EN10MB, 262144);
  if (handle_ == nullptr) {
    throw std::runtime_error("PcapWriter: pcap_open_dead failed");
  }
  dumper_ = pcap_dump_open(handle_, path.c_str());
  if (dumper_ == nullptr) {
    // The message lives inside the handle, so it is copied before the handle is closed. The
    // destructor does not run after a throwing constructor, hence the close here.
    const std::string error = pcap_geterr(handle_);
    pcap_close(handle_);
    throw std::runtime_error("PcapWriter: cannot create " + path + ": " + error);
  }
}

PcapWriter::~PcapWriter() { Close(); }

void PcapWriter::Write(const std::string& frame, uint32_t seconds) {
  if (dumper_ == nullptr) {
    throw std::logic_error("PcapWriter: written after Close");
  }
  pcap_pkthdr header{};
  header.ts.tv_sec = seconds;
  // Equal captured and original lengths mark the frame as not truncated.
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  header.len = static_cast<bpf_u_int32>(frame.size());
  // pcap_dump has the signature of a capture callback, so the dumper travels as a u_char pointer.
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, reinterpret_cast<const u_char*>(frame.data()));
}

// Clearing the pointers makes a second Close, such as the destructor's after an explicit one, do
// nothing.
void PcapWriter::Close() {
  if (dumper_ != nullptr) {
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
  }
  if (handle_ != nullptr) {
    pcap_close(handle_);
    handle_ = nullptr;
  }
}

}  // namespace testing
}  // namespace kova
