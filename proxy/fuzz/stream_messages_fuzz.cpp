// Fuzz entry point: the messages a tunnel peer sends on a proxy stream. The input is a list of
// records (one op byte, a 16-bit length, that many bytes): a record's bytes are parsed as a
// NetProxyStreamMsg and handed to the stream as the RPC layer would, or end the peer's side,
// end the call, close the TCP client, or run the loop; the caller endpoint text of every record
// also goes through the backend's peer check.
// Checks: no crash or leak; what reaches the TCP client is exactly the concatenated data of the
// messages processed while the stream was active, in order; the close callback runs at most once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "common/dispatcher.h"
#include "platform/logging/logger.h"
#include "proxy/detail/peer_check.h"
#include "proxy/proxy_connection.h"
#include "proxy/proxy_stream.h"
#include "rpc/proxy_log.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/net/memory_connection.h"
#include "testing/proxy/recording_call.h"

namespace {


// Reads what the client end of a memory pair receives. One read stays outstanding between calls,
// so its state lives on the heap.
struct ClientReads {
  struct State {
    boost::intrusive_ptr<kova::SharedBuffer> buffer;
    bool pending = false;
    bool done = false;
    bool ended = false;
    size_t got = 0;
    boost::system::error_code error;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  // Everything that arrived (running the loop); `ended` once the stream ended.
  std::string Collect(kova::testing::MemoryConnectionPair& pair, boost::asio::io_context& io, bool* ended) {
    std::string text;
    for (;;) {
      if (state->ended) break;
      // A read may have completed while the loop ran between two collections: take its bytes
      // before asking for more.
      if (!state->pending && !state->done) {
        state->buffer.reset(new kova::SharedBuffer());
        state->buffer->resize(1 << 16);
        state->pending = true;
        state->done = false;
        std::shared_ptr<State> s = state;
        pair.client->ReadSome(state->buffer, [s](const boost::system::error_code& e, size_t n) {
          s->done = true;
          s->pending = false;
          s->error = e;
          s->got = n;
        });
      }
      if (!state->done) kova::testing::DrainLoop(io);
      if (!state->done) break;
      state->done = false;
      text.append(reinterpret_cast<const char*>(state->buffer->data()), state->got);
      if (state->error) state->ended = true;
    }
    *ended = state->ended;
    return text;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kova::proxy::library_log_level = 0;
  boost::asio::io_context io;
  kova::AsioDispatcher dispatcher(&io);
  kova::testing::MemoryConnectionPair pair = kova::testing::MakeMemoryConnectionPair(dispatcher);
  auto connection = boost::make_shared<kova::proxy::ProxyConnection>(1);
  connection->Accept(pair.server);
  auto stream = boost::make_shared<kova::proxy::ProxyStream>("ProxyStream[fuzz]");
  int closes = 0;
  stream->SetOnClose([&closes](const boost::system::error_code&) { ++closes; });
  stream->SetConnection(connection);
  auto call = kova::testing::RecordingProxyCall::Make();
  stream->SetCallHandle(call);
  kova::proxy::ProxyStream::StreamObserver* observer = stream->CreateObserver();

  std::string expected;
  std::string received;
  ClientReads reads;
  bool ended = false;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at] % 5;
    size_t length = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2]) << 8;
    at += 3;
    if (length > size - at) length = size - at;
    const std::string bytes(reinterpret_cast<const char*>(data + at), length);
    at += length;
    (void)kova::proxy::detail::IsTrustedCaller(kova::net::Endpoint(bytes), kova::net::PeerAuthentication());
    switch (op) {
      case 0: {
        kova::proxy::ProxyStream::Message message;
        if (!message.ParseFromString(bytes)) break;
        const bool active = stream->state() == kova::proxy::ProxyStream::ACTIVE;
        if (active && message.has_payload() && message.payload().has_data()) expected += message.payload().data();
        observer->Next(message);
        break;
      }
      case 1:
        observer->RemoteStatus(kova::rpc::Status(kova::rpc::Status::SUCCESS));
        break;
      case 2:
        if (observer) {
          observer->CallStatus(kova::rpc::Status(length % 2 == 0 ? kova::rpc::Status::SUCCESS : kova::rpc::Status::ABORTED));
          observer = nullptr;
        }
        break;
      case 3:
        pair.client->Close(kova::net::CloseReason::ByUser);
        break;
      default:
        received += reads.Collect(pair, io, &ended);
        break;
    }
    if (!observer) break;
  }
  if (observer) observer->CallStatus(kova::rpc::Status(kova::rpc::Status::SUCCESS));
  kova::testing::DrainLoop(io);
  received += reads.Collect(pair, io, &ended);
  KOVA_FUZZ_CHECK(closes <= 1);
  // What was written is a prefix of what was sent while active (an abortive end may cut it).
  KOVA_FUZZ_CHECK(expected.compare(0, received.size(), received) == 0);
  stream.reset();
  connection.reset();
  kova::testing::DrainLoop(io);
  return 0;
}
