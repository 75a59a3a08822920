// A daemon's own service over the installed package: Greeter (greeter/greeter.proto, its stubs
// made by kova_add_stub_library) served on a UNIX socket and called through a stub from the
// provider's stub factory, in one process.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include "greeter/greeter.kova.pb.h"
#include "runtime/asio_kova_provider.h"

namespace {

using consumer::greeter::GreetReplyMsg;
using consumer::greeter::GreetRequestMsg;
using GreeterStub = consumer::greeter::Greeter::Stub;

// Answers each request with one message that carries both a text and a nested message, so the
// final check covers both.
class GreeterImpl : public consumer::greeter::Greeter::Service {
 public:
  void Greet(kova::rpc::CallContext*, const GreetRequestMsg& request,
             const boost::intrusive_ptr<kova::rpc::CallHandle<GreetReplyMsg>>& handle) override {
    GreetReplyMsg reply;
    reply.set_text("hello " + request.name());
    *reply.mutable_sent() = request.sent();
    // Last sends the reply as the only message of the call.
    handle->writer()->Last(reply);
  }
};

// Collects the outcome of one call for main, which waits on the promise. A promise can be set only
// once, so each call needs its own Reply.
class Reply : public kova::rpc::CallObserver<GreetReplyMsg> {
 public:
  // Joins both reply fields into one string: "hello consumer" with seconds 42 becomes "hello
  // consumer@42".
  void Next(const GreetReplyMsg& reply) override { text = reply.text() + "@" + std::to_string(reply.sent().seconds()); }
  void CallStatus(const kova::rpc::Status& status) override {
    // The code is stored before the promise is set, so main sees it once its wait on the future
    // returns.
    code = status.code;
    done.set_value();
  }
  std::string text;
  // Starts at -1, so a status that never arrived cannot pass for success, which is 0.
  int32_t code = -1;
  std::promise<void> done;
};

// Returns 1 so that main can report and exit in a single statement.
int Fail(const char* what) {
  std::fprintf(stderr, "service consumer: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  // The process id keeps runs at the same time apart; a socket file left under the same name is
  // removed next, since binding to an existing path fails.
  const std::string socket = "/tmp/kova-service-consumer-" + std::to_string(::getpid()) + ".sock";
  ::unlink(socket.c_str());
  kova::AsioKovaProvider::Options options{false, false, nullptr};
  kova::AsioKovaProvider provider(options, boost::property_tree::ptree(), "service-consumer");
  provider.RunAsync(1);
  GreeterImpl service;
  kova::rpc::ServerBuilder builder = provider.rpc().NewServerBuilder();
  builder.RegisterService(&service, kova::rpc::RpcServiceOptions());
  builder.AddListeningEndpoint("unix://" + socket);
  std::unique_ptr<kova::rpc::Server> server(builder.BuildStarted());
  // BuildStarted gives a null pointer when the server could not start.
  if (!server) return Fail("the server did not start");

  // Stub creation reports through a callback, so a promise carries the result to main; an empty
  // optional means it failed.
  std::promise<boost::optional<GreeterStub>> created;
  auto stub_future = created.get_future();
  provider.rpc().stub_factory().CreateStub<GreeterStub>(
      "service-consumer", "unix://" + socket, kova::rpc::ClientContext(),
      kova::RetryPolicy(std::chrono::milliseconds(20), std::chrono::milliseconds(200), 2.0, 50), 10000,
      kova::rpc::RpcChannelOptions(),
      [&created](const boost::optional<GreeterStub>& stub, kova::rpc::StubCreationStatus) { created.set_value(stub); });
  // The wait is bounded so that a broken install fails the test instead of hanging it.
  if (stub_future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Fail("no stub in 20 s");
  boost::optional<GreeterStub> stub = stub_future.get();
  if (!stub) return Fail("the stub was not created");

  GreetRequestMsg request;
  request.set_name("consumer");
  request.mutable_sent()->set_seconds(42);
  Reply reply;
  // The future is taken before the call starts, and reply stays in scope because the call writes
  // to it through a plain pointer.
  auto done = reply.done.get_future();
  stub->Greet(request, &reply);
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Fail("no answer in 20 s");
  // Taken down in reverse order of creation: the stub, then the server, then the provider that
  // runs them both.
  stub.reset();
  server.reset();
  provider.StopAndWait(true);
  ::unlink(socket.c_str());
  // Checked after the shutdown, so a wrong answer still leaves no socket file behind.
  if (reply.code != 0 || reply.text != "hello consumer@42") return Fail(("wrong answer: " + reply.text).c_str());
  std::puts("service consumer ok: hello consumer@42");
  return 0;
}
