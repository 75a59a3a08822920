// The modify queue of the configuration database client: at most one Modify call in flight,
// everything queued meanwhile merged into the next batch, failed batches sent again.
#include <unistd.h>

#include <cstdio>

#include <boost/thread/lock_guard.hpp>

#include "rpc/async_call.h"
#include "tarkdb/log.h"
#include "tarkdb/tarkdb_client.h"

namespace kova {
namespace tarkdb {

using namespace ostrim::kova::tarkdb;

namespace {
// Log lines show just the first request of a batch. The empty case has to be caught, since Modify
// queues even an empty list and front() on it is undefined.
std::string FirstRequestText(const std::list<ModifyRequestMsg>& requests) {
  return requests.empty() ? std::string("<no request>") : requests.front().ShortDebugString();
}
}  // namespace

// One per batch; deletes itself at the end of CallStatus.
class TarkDbClient::ModifyResponseObserver : public kova::rpc::CallObserver<ModifyResponseMsg> {
 public:
  // The callbacks are copied rather than taken from the queue entry, so a batch that fails still
  // has its own list for the next attempt.
  ModifyResponseObserver(const boost::weak_ptr<TarkDbClient>& client, const std::list<boost::function<void()>>& callbacks)
      : client_(client), callbacks_(callbacks) {}

  void Next(const ModifyResponseMsg&) override {
    KOVA_TARKDB_LOG(kova::log_level::kDebug).put("Received Modify response");
  }

  void CallStatus(const kova::rpc::Status& status) override {
    // The weak pointer means a call in flight does not keep the client alive. If the client has
    // gone, the status is dropped and no done callback runs.
    boost::shared_ptr<TarkDbClient> client = client_.lock();
    if (!client) {
      delete this;
      return;
    }
    {
      // callback_guard_ comes before lock_, the same order as in MonitorResponseObserver; taking
      // them the other way round could deadlock. Both are recursive, so a done callback may call
      // Modify on this thread.
      boost::lock_guard<boost::recursive_mutex> guard(client->callback_guard_);
      boost::lock_guard<boost::recursive_mutex> lock(*client->lock_);
      client->OnModifyStatus(status, callbacks_);
    }
    delete this;
  }

 private:
  boost::weak_ptr<TarkDbClient> client_;
  std::list<boost::function<void()>> callbacks_;
};

// The status belongs to the front entry, because SendModifyRequest merges everything into the
// front before sending and sends nothing more while that entry is marked as sent.
void TarkDbClient::OnModifyStatus(const kova::rpc::Status& status,
                                  const std::list<boost::function<void()>>& callbacks) {
  if (pending_modification_requests.empty()) return;
  ModifyQueueEntry& first = pending_modification_requests.front();
  if (status.code == kova::rpc::Status::SUCCESS) {
    KOVA_TARKDB_LOG(kova::log_level::kDebug)
        .put("Successfully modified %s, removing from pending_modification_requests",
             FirstRequestText(boost::get<0>(first)).c_str());
    // The entry goes before the callbacks run, so a callback that calls Modify does not find the
    // finished batch blocking the queue. From here on "first" dangles, which is why the observer's
    // own callback list is used.
    pending_modification_requests.pop_front();
    AdjustPendingMetric(-1);
    for (const boost::function<void()>& done : callbacks) {
      // Modify accepts an empty done function, and calling an empty boost::function throws.
      if (!done.empty()) done();
    }
  } else if (boost::get<0>(first).empty()) {
    KOVA_TARKDB_LOG(kova::log_level::kInfo)
        .put("Modify request is empty. Server returned an error status %s.Canceling the request.",
             status.ToString().c_str());
    // There is nothing to send again in an empty batch, so it is dropped and its done callbacks
    // are not run.
    pending_modification_requests.pop_front();
    AdjustPendingMetric(-1);
  } else {
    KOVA_TARKDB_LOG(kova::log_level::kInfo)
        .put("Failed to modify %s. Server returned an error status %s.Changing send status to false",
             FirstRequestText(boost::get<0>(first)).c_str(), status.ToString().c_str());
    // The entry keeps its place, requests and callbacks, and the next send also merges in what
    // arrived meanwhile: a failed batch of 2 with 3 requests waiting goes out as 5.
    boost::get<2>(first) = false;
  }
  if (status.code == kova::rpc::Status::INVALID_ARGUMENT || status.code == kova::rpc::AppStatus::NOT_FOUND.code ||
      status.code == kova::rpc::Status::PERMISSION_DENIED || status.code == kova::rpc::Status::UNAUTHENTICATED) {
    KOVA_TARKDB_LOG(kova::log_level::kError)
        .tag("TDB100")
        .put("Server reported error due to invalid client request, unrecoverable on client!");
    // Other threads still run and log: exit handlers and static destructors must not run under
    // them. The line is out already (the sinks write each message at once); stdio is flushed.
    std::fflush(nullptr);
    ::_exit(1);
  }
  // After a communication error the batch stays queued, unsent, until something else calls
  // SendModifyRequest, such as the next Modify.
  if (status.code != kova::rpc::Status::COMMUNICATION_ERROR) SendModifyRequest();
}

void TarkDbClient::Modify(const std::list<ModifyRequestMsg>& requests, const ModifyDoneCallback& done) {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  pending_modification_requests.push_back(
      ModifyQueueEntry(requests, std::list<boost::function<void()>>(1, done), false));
  AdjustPendingMetric(1);
  SendModifyRequest();
}

// Works on the queue without locking it, so callers hold lock_. Calling it too often does no harm:
// it returns at once when the queue is empty, the stub is missing or the front batch is in flight.
void TarkDbClient::SendModifyRequest() {
  if (pending_modification_requests.empty() || !stub_ || boost::get<2>(pending_modification_requests.front())) {
    return;
  }
  // Nothing is judged against an unknown schema: the queue waits for the gate to open.
  if (SchemaGateHolds()) return;
  ModifyQueueEntry& first = pending_modification_requests.front();
  boost::get<2>(first) = true;
  auto later = pending_modification_requests.begin();
  ++later;
  while (later != pending_modification_requests.end()) {
    // splice moves the nodes without copying and keeps the order in which Modify was called:
    // entries [a, b], [c] and [d] become one entry [a, b, c, d], with the callbacks merged
    // likewise.
    boost::get<0>(first).splice(boost::get<0>(first).end(), boost::get<0>(*later));
    boost::get<1>(first).splice(boost::get<1>(first).end(), boost::get<1>(*later));
    later = pending_modification_requests.erase(later);
  }
  SetPendingMetric(pending_modification_requests.size());
  if (check_server_schema_) {
    ModifyMsgVersionCheck(&boost::get<0>(first));
    if (boost::get<0>(first).empty()) {
      // Every modification was dropped: the entry goes without its done callbacks.
      pending_modification_requests.pop_front();
      AdjustPendingMetric(-1);
      return;
    }
  }
  KOVA_TARKDB_LOG(kova::log_level::kDebug)
      .put("Sending modification %s to TarkDb", FirstRequestText(boost::get<0>(first)).c_str());
  ModifyResponseObserver* observer = new ModifyResponseObserver(shared_from_this(), boost::get<1>(first));
  boost::intrusive_ptr<kova::rpc::CallHandle<ModifyRequestMsg>> handle =
      kova::rpc::client::AsyncBatchCall<ModifyRequestMsg, ModifyResponseMsg>(
          stub_->channel(), TarkDb::method_Modify(), context_, boost::get<0>(first), observer);
  if (!handle) {
    // The channel made no call, so the observer will never hear of it.
    delete observer;
    // No status will come to clear the mark, and a front entry left marked as sent would block
    // every later send.
    boost::get<2>(first) = false;
  }
}

bool TarkDbClient::IsPendingModificationReqEmpty() const { return pending_modification_requests.empty(); }

size_t TarkDbClient::PendingModificationEntries() const {
  boost::lock_guard<boost::recursive_mutex> guard(*lock_);
  return pending_modification_requests.size();
}

void TarkDbClient::AdjustPendingMetric(int64_t delta) {
  // pending_count_ is unsigned, so taking 1 from 0 would wrap to a huge value; the count stops at
  // zero instead.
  if (delta < 0 && pending_count_ == 0) return;
  SetPendingMetric(pending_count_ + delta);
}

void TarkDbClient::SetPendingMetric(uint64_t value) {
  pending_count_ = value;
  pending_metric_->update(value);
}

// Closes the gap by copying each later message one place down, which keeps the order: removing
// index 1 from [a, b, c] copies c over b and drops the last, leaving [a, c]. A caller walking
// forward must look at the same index again after a removal.
void RemoveModifyMsg(int index, google::protobuf::RepeatedPtrField<ModifyMsg>* modifications) {
  if (index < 0 || index >= modifications->size()) return;
  for (int j = index; j + 1 < modifications->size(); ++j) {
    modifications->Mutable(j)->CopyFrom(modifications->Get(j + 1));
  }
  modifications->RemoveLast();
}

}  // namespace tarkdb
}  // namespace kova
