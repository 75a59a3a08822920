// The interfaces through which the call machinery, user code and generated code meet on a
// call: MessageConsumer (raw messages and statuses, the machinery's only view of the user
// side), CallObserver and CallObserverInvoker (typed responses on the client), CallHandle and
// StreamWriter (what a caller or a service holds to send on a call).
// Callbacks report failure by returning a Status other than code 0, never by throwing; an
// observer's exception is turned into code 15 by the invoker.
// Threads: consumer, invoker and observer operations run on the dispatcher that runs the call's
// channel, one at a time per call; handles and writers may be used from any thread.
#pragma once

#include <boost/core/noncopyable.hpp>

#include "common/array_view.h"
#include "common/ref_counted.h"
#include "rpc/status.h"

namespace kova {
namespace rpc {

class BaseContext;

class MessageConsumer {
 public:
  // Once, when the call becomes active, with the call's own context (valid for the call's
  // life). Not code 0: the call ends locally and the consumer hears nothing more.
  virtual Status Prepare(const BaseContext& context) = 0;
  // One received payload, valid only during the call. Not code 0 ends the call locally.
  virtual Status Next(const cbyte_array_view& bytes) = 0;
  // At most once, when the peer finished its direction with code 0.
  virtual Status RemoteStatus(const Status& status) = 0;
  // Exactly once, last, with the final status; the result is only logged.
  virtual Status CallStatus(const Status& status) = 0;
  virtual ~MessageConsumer() = default;
};

// Typed responses of a call; owned by the caller, who keeps it alive until CallStatus ran.
template <class T>
class CallObserver {
 public:
  virtual void Next(const T& message) = 0;
  virtual void RemoteStatus(const Status& status) { (void)status; }
  // The last operation; the observer may delete itself here.
  virtual void CallStatus(const Status& status) = 0;
  virtual ~CallObserver() = default;
};

// Turns raw response bytes and statuses into observer calls.
class CallObserverInvoker {
 public:
  virtual ~CallObserverInvoker() = default;
  // Unparsable bytes give code 14 (errorCode:RPC400); an observer exception code 15.
  virtual Status RunNext(const cbyte_array_view& bytes) = 0;
  virtual Status RunRemoteStatus(const Status& status) = 0;
  // Forgets the observer afterwards, also when it threw.
  virtual Status RunCallStatus(const Status& status) = 0;
};

template <class T>
class StreamWriter;

// What the holder of a call keeps: the final status, the writer, cancellation. Releasing the
// last reference does not cancel the call.
template <class T>
class CallHandle : public IRefCountable, private boost::noncopyable {
 public:
  virtual Status status() = 0;
  // Valid while the handle is held.
  virtual StreamWriter<T>* writer() = 0;
  virtual void Cancel() = 0;
};

// Sends on a call; each operation only queues, a failure shows in the call's final status.
template <class T>
class StreamWriter : public IRefCountable {
 public:
  virtual void Next(const T& message) = 0;
  // The last message with SUCCESS.
  virtual void Last(const T& message) = 0;
  // End of this side with SUCCESS.
  virtual void Done() = 0;
  // End of this side with `status`.
  virtual void Error(const AppStatus& status) = 0;
};

template <class T>
void intrusive_ptr_add_ref(const CallHandle<T>* handle) { handle->AddRef(); }
template <class T>
void intrusive_ptr_release(const CallHandle<T>* handle) { handle->Release(); }
template <class T>
void intrusive_ptr_add_ref(const StreamWriter<T>* writer) { writer->AddRef(); }
template <class T>
void intrusive_ptr_release(const StreamWriter<T>* writer) { writer->Release(); }

}  // namespace rpc
}  // namespace kova
