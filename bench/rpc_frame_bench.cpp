// The RPC frame layer and the message envelope against their plain baselines, side by side:
// - frame layer alone (write, socket-read copy, read) against two memcpy of the same bytes;
// - envelope encode + decode (Serialize, Finalize, socket-read copy, read, Deserialize) against
//   protobuf SerializeToArray of both parts + one payload memcpy + ParseFromArray of both parts;
// - ParseFrom of a 1 MiB frame into the other layout against one memcpy of its bytes;
// - Finalize with tracing on and 10 recorded points (it must never reallocate).
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/detail/null_log_sink.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/rpc_frame.h"

namespace {

using kova::rpc::ChunkHeader;
using kova::rpc::KovaRpcMessage;
using kova::rpc::RpcFrame;
using FramePtr = boost::intrusive_ptr<RpcFrame>;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

// What the read loop does with bytes from the socket: a fresh frame, header, body, chunks.
FramePtr SocketRead(const RpcFrame& sent) {
  FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_UNDEFINED);
  frame->PrepareToReadHeader();
  std::memcpy(frame->header_view.data(), sent.data(), RpcFrame::kHeaderSize);
  frame->PrepareToReadBody();
  if (!frame->body_view.empty()) {
    std::memcpy(frame->body_view.data(), sent.data() + RpcFrame::kHeaderSize, frame->body_view.size());
  }
  frame->ParseBody();
  return frame;
}

const uint8_t kSmallPart[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

void BM_FrameLayer(benchmark::State& state) {
  kova::bench::QuietLogs quiet;
  const auto payload = Pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    FramePtr frame = RpcFrame::Allocate(RpcFrame::FORMAT_VERSION2);
    frame->AddChunkDescriptor(ChunkHeader::CHUNK_STREAM_CONTROL, sizeof(kSmallPart));
    frame->AddChunkDescriptor(ChunkHeader::CHUNK_FRAME, sizeof(kSmallPart));
    frame->AddChunkDescriptor(ChunkHeader::CHUNK_PAYLOAD, payload.size());
    frame->AlignWithChunkDescriptors();
    std::memcpy(frame->stream_control_view.data(), kSmallPart, sizeof(kSmallPart));
    std::memcpy(frame->frame_view.data(), kSmallPart, sizeof(kSmallPart));
    std::memcpy(frame->payload_view.data(), payload.data(), payload.size());
    frame->Finalize(false);
    FramePtr received = SocketRead(*frame);
    benchmark::DoNotOptimize(received->payload_view.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameLayer)->Arg(64 << 10)->Arg(1 << 20);

void BM_TwoMemcpy(benchmark::State& state) {
  const auto payload = Pattern(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> a(payload.size() + 64), b(payload.size() + 64);
  for (auto _ : state) {
    std::memcpy(a.data(), payload.data(), payload.size());
    benchmark::ClobberMemory();
    std::memcpy(b.data(), a.data(), payload.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TwoMemcpy)->Arg(64 << 10)->Arg(1 << 20);

// A typical call message: stream, call id, method, one header, the payload flag.
KovaRpcMessage CallMessage(size_t payload_size) {
  KovaRpcMessage message;
  boost::uuids::uuid id;
  for (int i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(i + 1);
  message.set_stream_id(id);
  message.mutable_stream_control()->set_service("bench.Echo");
  message.set_priority(kova::rpc::RPC_STREAM_PRIORITY_NORMAL);
  message.set_call_id(42);
  message.set_method_name("Echo");
  auto* header = message.mutable_header()->add_header();
  header->set_key("trace-id");
  header->set_value("0123456789abcdef");
  const auto bytes = Pattern(payload_size);
  message.set_payload(boost::intrusive_ptr<kova::SharedBuffer>(new kova::SharedBuffer(bytes.data(), bytes.size())));
  return message;
}

void EnvelopeRoundTrip(benchmark::State& state, RpcFrame::FrameFormat format) {
  kova::bench::QuietLogs quiet;
  const KovaRpcMessage message = CallMessage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    FramePtr frame = message.Serialize(format);
    frame->Finalize(false);
    FramePtr received = SocketRead(*frame);
    KovaRpcMessage back;
    if (!back.Deserialize(received)) state.SkipWithError("deserialize");
    benchmark::DoNotOptimize(back.get_payload().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_EnvelopeVersion2(benchmark::State& state) { EnvelopeRoundTrip(state, RpcFrame::FORMAT_VERSION2); }
void BM_EnvelopeLegacy(benchmark::State& state) { EnvelopeRoundTrip(state, RpcFrame::FORMAT_LEGACY); }
BENCHMARK(BM_EnvelopeVersion2)->Arg(0)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_EnvelopeLegacy)->Arg(0)->Arg(1 << 10)->Arg(1 << 20);

// The plain way: both parts through protobuf's array API, the payload copied once.
void BM_ProtobufBaseline(benchmark::State& state) {
  const KovaRpcMessage message = CallMessage(0);
  const auto payload = Pattern(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> wire(512 + payload.size());
  for (auto _ : state) {
    const int sc = static_cast<int>(message.stream_control().ByteSizeLong());
    const int fr = static_cast<int>(message.frame_header().ByteSizeLong());
    message.stream_control().SerializeToArray(wire.data(), sc);
    message.frame_header().SerializeToArray(wire.data() + sc, fr);
    if (!payload.empty()) std::memcpy(wire.data() + sc + fr, payload.data(), payload.size());
    ostrim::kova::rpc::StreamControlMsg sc_back;
    ostrim::kova::rpc::FrameMsg fr_back;
    sc_back.ParseFromArray(wire.data(), sc);
    fr_back.ParseFromArray(wire.data() + sc, fr);
    benchmark::DoNotOptimize(fr_back.rpc_control().call_id());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ProtobufBaseline)->Arg(0)->Arg(1 << 10)->Arg(1 << 20);

void ParseFromBench(benchmark::State& state, RpcFrame::FrameFormat from, RpcFrame::FrameFormat to) {
  kova::bench::QuietLogs quiet;
  const KovaRpcMessage message = CallMessage(1 << 20);
  const FramePtr source = SocketRead(*message.Serialize(from));
  for (auto _ : state) {
    FramePtr converted = RpcFrame::Allocate(to);
    if (!converted->ParseFrom(source)) state.SkipWithError("ParseFrom");
    benchmark::DoNotOptimize(converted->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source->size()));
}
void BM_ParseFromVersion2ToLegacy(benchmark::State& state) {
  ParseFromBench(state, RpcFrame::FORMAT_VERSION2, RpcFrame::FORMAT_LEGACY);
}
void BM_ParseFromLegacyToVersion2(benchmark::State& state) {
  ParseFromBench(state, RpcFrame::FORMAT_LEGACY, RpcFrame::FORMAT_VERSION2);
}
BENCHMARK(BM_ParseFromVersion2ToLegacy);
BENCHMARK(BM_ParseFromLegacyToVersion2);

void BM_OneMemcpy1MiBFrame(benchmark::State& state) {
  const KovaRpcMessage message = CallMessage(1 << 20);
  const FramePtr source = message.Serialize(RpcFrame::FORMAT_VERSION2);
  std::vector<uint8_t> copy(source->size());
  for (auto _ : state) {
    std::memcpy(copy.data(), source->data(), source->size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source->size()));
}
BENCHMARK(BM_OneMemcpy1MiBFrame);

// Counts reallocation warnings of the trace append; other messages are dropped.
class ReallocationCounter : public kova::LogSink {
 public:
  void Write(const kova::LogRecord& r) override {
    if (r.text.find("Reallocaton on trace append") != std::string_view::npos) count.fetch_add(1);
  }
  std::atomic<int> count{0};
};

// 1 KiB call message, serialised with tracing; then `points` more points and Finalize(true).
void FinalizeBench(benchmark::State& state, bool traced) {
  auto counter = std::make_shared<ReallocationCounter>();
  auto previous = kova::Logger::SetSink(counter);
  KovaRpcMessage message = CallMessage(1 << 10);
  message.set_trace_enabled(traced);
  for (auto _ : state) {
    FramePtr frame = message.Serialize(RpcFrame::FORMAT_VERSION2);
    if (traced) {
      for (int i = 0; i < 9; ++i) frame->Trace(RpcFrame::TRACE_WRITE);  // 10 with the envelope's
    }
    frame->Finalize(traced);
    benchmark::DoNotOptimize(frame->data());
  }
  kova::Logger::SetSink(previous);
  if (counter->count.load() != 0) state.SkipWithError("Finalize reallocated the frame");
  state.SetItemsProcessed(state.iterations());
}
void BM_SerializeFinalizeTraced10(benchmark::State& state) { FinalizeBench(state, true); }
void BM_SerializeFinalizeUntraced(benchmark::State& state) { FinalizeBench(state, false); }
BENCHMARK(BM_SerializeFinalizeTraced10);
BENCHMARK(BM_SerializeFinalizeUntraced);

}  // namespace
// glibc gives a freed 1 MiB frame back to the kernel (heap trim) and the next frame faults its
// pages in again; a busy read loop keeps its heap warm. KOVA_BENCH_DEFAULT_MALLOC=1 measures
// with glibc's defaults instead.
int main(int argc, char** argv) {
  if (!std::getenv("KOVA_BENCH_DEFAULT_MALLOC")) {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
