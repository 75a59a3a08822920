// The reference RPC stack's server of the RPC comparisons: Echo and Watch of the test protocol's
// messages over the callback API, for any service generated with those two methods (the test
// protocol's own, or one in a package of its own where kova's generated EchoTest shares the
// binary). RunGrpcEchoServer serves until the process is killed, after printing "listening".
#pragma once

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <grpcpp/grpcpp.h>

#include "test/kova_test.pb.h"

namespace kova {
namespace bench {

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class Generated>
class GrpcEchoService final : public Generated::CallbackService {
  using Request = ostrim::kova::test::TestRequestMsg;
  using Response = ostrim::kova::test::TestResponseMsg;

  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* context, const Request* request,
                                 Response* response) override {
    response->set_seq(request->seq());
    response->set_payload(request->payload());
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  // request->seq() responses carrying the request's payload.
  grpc::ServerWriteReactor<Response>* Watch(grpc::CallbackServerContext*, const Request* request) override {
    class Writer : public grpc::ServerWriteReactor<Response> {
     public:
      explicit Writer(const Request* request) : count_(request->seq()) {
        message_.set_payload(request->payload());
        WriteNext();
      }
      void OnWriteDone(bool ok) override {
        if (!ok) {
          this->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
          return;
        }
        WriteNext();
      }
      void OnDone() override { delete this; }

     private:
      void WriteNext() {
        if (sent_ == count_) {
          this->Finish(grpc::Status::OK);
          return;
        }
        message_.set_seq(++sent_);
        this->StartWrite(&message_);
      }
      Response message_;
      uint64_t count_;
      uint64_t sent_ = 0;
    };
    return new Writer(request);
  }
};

// `address` as the reference stack spells it; TLS (client certificates required) when
// `tls_dir` holds server.pem, server.key and ca.pem. 1 when the server cannot start.
template <class Generated>
int RunGrpcEchoServer(const std::string& address, const std::string& tls_dir) {
  GrpcEchoService<Generated> service;
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!tls_dir.empty()) {
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = ReadTextFile(tls_dir + "/ca.pem");
    options.pem_key_cert_pairs.push_back({ReadTextFile(tls_dir + "/server.key"), ReadTextFile(tls_dir + "/server.pem")});
    credentials = grpc::SslServerCredentials(options);
  }
  builder.AddListeningPort(address, credentials);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  std::cout << "listening" << std::endl;
  server->Wait();
  return 0;
}

}  // namespace bench
}  // namespace kova
