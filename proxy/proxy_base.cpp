/*
 * Takes streams out of the shared table under the mutex and lets go of them after unlocking. On
 * every removal path the stream's close callback is cleared before its reference is dropped, so
 * releasing a stream does not report back into the table.
 */
#include "proxy/proxy_base.h"

#include <utility>

#include "proxy/log.h"

namespace kova {
namespace proxy {

ProxyBase::ProxyBase(const std::string& name) : name_(name) {}

ProxyBase::~ProxyBase() {
  Streams streams;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    streams.swap(streams_);
  }
  for (auto& entry : streams) entry.second->SetOnClose(ProxyStream::CloseCallback());
}

size_t ProxyBase::size() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return streams_.size();
}

void ProxyBase::Reset() {
  Streams streams;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    streams.swap(streams_);
  }
  for (auto& entry : streams) entry.second->SetOnClose(ProxyStream::CloseCallback());
  streams.clear();
}

void ProxyBase::OnStreamClose(unsigned id, const boost::system::error_code& error) {
  KOVA_PROXY_LOG(log_level::kDebug)
      .put("%s OnStreamClose(%u, %i-%s)", name_.c_str(), id, error.value(), error.message().c_str());
  boost::shared_ptr<ProxyStream> stream;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      stream = std::move(it->second);
      streams_.erase(it);
    }
  }
  // Null when the id has already left the table, as after Reset or an earlier report.
  if (stream) {
    stream->SetOnClose(ProxyStream::CloseCallback());
    stream.reset();
  }
}

// The weak reference lets a report arrive after the table is gone; the name is passed along
// because the object can no longer supply it then.
void ProxyBase::OnStreamClose_(const boost::weak_ptr<ProxyBase>& weak, const std::string& name, unsigned id,
                               const boost::system::error_code& error) {
  boost::shared_ptr<ProxyBase> self = weak.lock();
  if (!self) {
    KOVA_PROXY_LOG(log_level::kDebug).put("%s ignoring OnReaderClose - already destroyed", name.c_str());
    return;
  }
  self->OnStreamClose(id, error);
}

}  // namespace proxy
}  // namespace kova
