/*
 * Supplies the default runtime of an event source, one dispatcher and the timers bound to its
 * io_service, and keeps two static slots through which tests swap in another runtime maker or a
 * reporter factory.
 */
#include "monitoring/source_runtime.h"

#include "monitoring/detail/test_hooks.h"

namespace kova {
namespace monitoring {

SourceRuntime::~SourceRuntime() = default;

namespace {
class AsioSourceRuntime : public SourceRuntime {
 public:
  // timers_ is built on the io_service of dispatcher_, so dispatcher_ must stay declared first: it
  // is then constructed before timers_ and destroyed after it.
  AsioSourceRuntime() : timers_(dispatcher_.io_service()) {}
  ~AsioSourceRuntime() override = default;
  kova::Dispatcher& dispatcher() override { return dispatcher_; }
  kova::TimerFactory& timers() override { return timers_; }
  void RunAsync(size_t threads) override { dispatcher_.RunAsync(threads); }
  void StopAndWait(bool force) override { dispatcher_.StopAndWait(force); }

 private:
  kova::AsioDispatcher dispatcher_;
  kova::AsioTimerFactory timers_;
};

// The slot is a function-local static, built on first use, so it exists whenever a setter runs.
detail::SourceRuntimeMaker& Maker() {
  static detail::SourceRuntimeMaker maker;
  return maker;
}
boost::shared_ptr<ReporterFactory>& Factory() {
  static boost::shared_ptr<ReporterFactory> factory;
  return factory;
}
}  // namespace

std::unique_ptr<SourceRuntime> MakeSourceRuntime() { return std::unique_ptr<SourceRuntime>(new AsioSourceRuntime); }

namespace detail {
void SetSourceRuntimeMakerForTest(SourceRuntimeMaker maker) { Maker() = std::move(maker); }
// An empty maker, the initial state, selects MakeSourceRuntime.
std::unique_ptr<SourceRuntime> NewSourceRuntime() { return Maker() ? Maker()() : MakeSourceRuntime(); }
void SetReporterFactoryForTest(boost::shared_ptr<ReporterFactory> factory) { Factory() = std::move(factory); }
boost::shared_ptr<ReporterFactory> ReporterFactoryForSources() { return Factory(); }
}  // namespace detail

}  // namespace monitoring
}  // namespace kova
