// kova::proxy::ProxyBase: the table of live proxy streams of one frontend or backend, keyed by
// stream id. A stream leaves it when it reports its end (OnStreamClose) or when the owner drops
// them all (Reset). Its mutex also guards the owner's started or running flag.
// Failures: none. Threads: any; streams are released only after the mutex is released, so a
// stream's destructor never runs under it (lock order: table, stream, connection).
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/weak_ptr.hpp>

#include "proxy/proxy_stream.h"

namespace kova {
namespace proxy {

class ProxyBase {
 public:
  typedef boost::unordered_map<unsigned, boost::shared_ptr<ProxyStream>> Streams;

  explicit ProxyBase(const std::string& name);
  ~ProxyBase();
  ProxyBase(const ProxyBase&) = delete;
  ProxyBase& operator=(const ProxyBase&) = delete;

  // Drops every stream: each ends its open call with Error INTERNAL and closes its TCP side.
  void Reset();
  // Removes the stream `id`; a second report for the same id does nothing.
  void OnStreamClose(unsigned id, const boost::system::error_code& error);
  // OnStreamClose on a live table, else only a level-5 line.
  static void OnStreamClose_(const boost::weak_ptr<ProxyBase>& weak, const std::string& name, unsigned id,
                             const boost::system::error_code& error);

  const std::string& name() const { return name_; }
  // The number of live streams (for owners and tests).
  size_t size() const;

 protected:
  mutable boost::mutex mutex_;
  const std::string name_;
  Streams streams_;
};

}  // namespace proxy
}  // namespace kova
