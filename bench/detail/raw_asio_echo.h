// The raw asio floor of the RPC comparisons: the request and response frame bytes of a unary
// Echo call of the test protocol, echoed through a plain loopback TCP or UNIX socket pair, one
// round trip per iteration, with the same latency counters as the RPC rows.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>

#include "bench/detail/raw_asio_peers.h"
#include "bench/detail/rpc_compare.h"
#include "rpc/kova_rpc_message.h"
#include "rpc/rpc_frame.h"
#include "test/kova_test.pb.h"

namespace kova {
namespace bench {

// The size of an Echo call's frame with a `size`-byte payload.
inline size_t EchoFrameBytes(int64_t size) {
  ostrim::kova::test::TestRequestMsg request;
  request.set_payload(std::string(size, 'x'));
  kova::rpc::KovaRpcMessage message;
  message.set_call_id(0);
  message.set_method_name("ostrim.kova.test.EchoTest/Echo");
  message.set_payload(&request);
  message.mutable_rpc_control()->mutable_status()->set_code(ostrim::kova::rpc::RpcStatusMsg::SUCCESS);
  boost::intrusive_ptr<kova::rpc::RpcFrame> frame = message.Serialize(kova::rpc::RpcFrame::FORMAT_VERSION2);
  return frame ? frame->size() : 0;
}

// state.range(0): the payload size.
template <class Proto>
void RawAsioEcho(benchmark::State& state) {
  const size_t bytes = EchoFrameBytes(state.range(0));
  boost::asio::io_context io;
  Listener<Proto> listener(io);
  typename Proto::socket server(io);
  typename Proto::socket client(io);
  listener.acceptor.async_accept(server, [](const boost::system::error_code&) {});
  client.connect(listener.Address());
  io.run_one();
  io.restart();  // run_one ran out of work and stopped the loop
  Echo<typename Proto::socket> echo(server, bytes);
  echo.Start();
  std::thread loop([&io] { io.run(); });
  std::vector<uint8_t> frame(bytes, 7);
  LatencyRecorder recorder(::getpid());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    boost::asio::write(client, boost::asio::buffer(frame));
    boost::asio::read(client, boost::asio::buffer(frame));
    recorder.Add(std::chrono::steady_clock::now() - start);
  }
  recorder.Report(state);
  client.close();
  io.stop();
  loop.join();
}

}  // namespace bench
}  // namespace kova
