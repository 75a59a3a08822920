// kova::rpc::detail::ServiceGate: the way the calls of one registered service object reach it.
// The registry makes one per registration and closes it when the service is unregistered;
// server calls hold it and pass it for every delivery that runs service code. After Close no
// delivery enters the object, and Close has waited for deliveries inside it on other threads
// (one on the closing thread itself is not waited for, so a service may unregister itself).
// Threads: any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kova {
namespace rpc {

class ServiceBase;

namespace detail {

class ServiceGate {
 public:
  explicit ServiceGate(ServiceBase* service) : service_(service) {}
  ServiceGate(const ServiceGate&) = delete;
  ServiceGate& operator=(const ServiceGate&) = delete;

  // Held while one delivery runs service code; service() is null once the gate is closed.
  class Pass {
   public:
    explicit Pass(ServiceGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ServiceBase* service() const { return service_; }

   private:
    ServiceGate& gate_;
    ServiceBase* service_ = nullptr;
  };

  // For good; waits until no other thread is inside.
  void Close();

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  ServiceBase* service_;
  unsigned inside_ = 0;
};

}  // namespace detail
}  // namespace rpc
}  // namespace kova
