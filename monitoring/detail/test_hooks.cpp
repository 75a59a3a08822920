/*
 * Keeps two replaceable process-wide values in function statics without a lock, so a setter must
 * not overlap a reader.
 */
#include "monitoring/detail/test_hooks.h"

namespace kova {
namespace monitoring {
namespace detail {

namespace {
TimerFactoryMaker& Maker() {
  static TimerFactoryMaker maker;
  return maker;
}
boost::shared_ptr<ReporterFactory>& Factory() {
  static boost::shared_ptr<ReporterFactory> factory;
  return factory;
}
}  // namespace

void SetTimerFactoryMakerForTest(TimerFactoryMaker maker) { Maker() = std::move(maker); }
std::unique_ptr<kova::TimerFactory> NewTimerFactoryForTest(kova::AsioKovaProvider& provider) {
  // Calling an empty std::function would throw, so it is tested first.
  return Maker() ? Maker()(provider) : nullptr;
}
void SetReporterFactoryForTest(boost::shared_ptr<ReporterFactory> factory) { Factory() = std::move(factory); }
// The returned copy shares ownership, so a later set cannot destroy a factory still in use.
boost::shared_ptr<ReporterFactory> ReporterFactoryForSources() { return Factory(); }

}  // namespace detail
}  // namespace monitoring
}  // namespace kova
