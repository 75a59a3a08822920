// Test helper: builds Ethernet frames (IPv4 with TCP of a chosen header length, or UDP, either
// optionally VLAN-tagged) and writes them to a pcap file through libpcap, so that what an outside
// reader accepts from the file can be set beside what a compiled filter accepts from the frames.
// Threads: one writer per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct pcap;
struct pcap_dumper;

namespace kova {
namespace testing {

struct TestFrameOptions {
  uint16_t vlan_id = 0;              // 0: untagged
  uint32_t source_ip = 0x0a000001;   // 10.0.0.1
  uint32_t destination_ip = 0x0a000002;  // 10.0.0.2
  uint16_t source_port = 40000;
  uint16_t destination_port = 80;
  size_t tcp_header_length = 20;     // 20 to 60, a multiple of 4; options are NOPs
  std::string payload;
};

// Ethernet (+ 802.1Q tag) + IPv4 (20 bytes, checksum set) + TCP + payload.
std::string TcpFrame(const TestFrameOptions& options);
// Ethernet (+ 802.1Q tag) + IPv4 + UDP (8 bytes) + payload; tcp_header_length is ignored.
std::string UdpFrame(const TestFrameOptions& options);

// An Ethernet pcap file (snapshot length 262144) written frame by frame.
class PcapWriter {
 public:
  // Throws std::runtime_error when the file cannot be created.
  explicit PcapWriter(const std::string& path);
  ~PcapWriter();  // Close()
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // Writes the frame whole, stamped `seconds` after the epoch, which lets a reader's printed
  // timestamps name the frames it accepted.
  void Write(const std::string& frame, uint32_t seconds);
  // Flushes and closes the file; later writes are refused (std::logic_error).
  void Close();

 private:
  struct pcap* handle_ = nullptr;
  struct pcap_dumper* dumper_ = nullptr;
};

}  // namespace testing
}  // namespace kova
