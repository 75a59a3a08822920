// Test helper: a client channel that opens by itself (posted to its own loop), or fails to with a
// chosen error, and the channel factory that makes them and records what it was asked.
// Threads: the factory from the threads of one test; channels as ClosingChannel.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/error_code.hpp>

#include "rpc/channel_factory.h"
#include "rpc/tests/closing_channel.h"

namespace kova {
namespace rpc {
namespace test_stub {

// Opens at once (posted to its own loop) unless told to fail.
class OpeningChannel : public test_stub::ClosingChannel {
 public:
  OpeningChannel(boost::asio::io_context& io, boost::system::error_code open_error)
      : ClosingChannel(io), open_error_(open_error) {}
  void Open(const OpenCallback& callback) override {
    auto self = boost::static_pointer_cast<OpeningChannel>(shared_from_this());
    boost::system::error_code error = open_error_;
    dispatcher().Post([self, callback, error] { callback(error, error ? nullptr : self); });
  }

 private:
  const boost::system::error_code open_error_;
};

class OpeningChannelFactory : public ChannelFactory {
 public:
  // Guards the records: channels may be made from several threads.
  std::mutex mutex;
  explicit OpeningChannelFactory(boost::asio::io_context& io) : io_(io) {}
  boost::shared_ptr<RpcChannel> NewClientChannel(const std::string& endpoint, const std::string& service,
                                                 const boost::shared_ptr<Connection>&,
                                                 const RpcChannelOptions&) override {
    std::lock_guard<std::mutex> lock(mutex);
    endpoints.push_back(endpoint);
    services.push_back(service);
    channels.push_back(boost::make_shared<OpeningChannel>(io_, open_error));
    return channels.back();
  }
  boost::shared_ptr<RpcChannel> NewServerChannel(const std::string&, const std::string&, const boost::uuids::uuid&,
                                                 const boost::shared_ptr<Connection>&,
                                                 const RpcChannelOptions&) override {
    return nullptr;
  }
  boost::system::error_code open_error;
  std::vector<std::string> endpoints;
  std::vector<std::string> services;
  std::vector<boost::shared_ptr<OpeningChannel>> channels;

 private:
  boost::asio::io_context& io_;
};

}  // namespace test_stub
}  // namespace rpc
}  // namespace kova
