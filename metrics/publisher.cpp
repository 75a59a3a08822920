/*
 * Holds the out-of-line members of the publishing interfaces and a sink that discards all it is
 * given, with one reporter object serving the whole key tree.
 */
#include "metrics/publisher.h"

#include <utility>

namespace kova {
namespace metrics {

Reporter::~Reporter() = default;

Publisher::Publisher(std::string name) : name_(std::move(name)) {}

Publisher::~Publisher() = default;

namespace impl {

class NoopReporter : public Reporter {
 private:
  // Returning itself lets the walk descend to any depth without allocating.
  Reporter* subkey_impl(const std::string&) override { return this; }
  void set_impl(const std::string&, const MetricKey&, const MetricData&) override {}
  void done_impl() override {}
};

}  // namespace impl

NoopPublisher::NoopPublisher() : Publisher("noop"), reporter_(new impl::NoopReporter()) {}

NoopPublisher::~NoopPublisher() = default;

Reporter* NoopPublisher::ReportImpl() { return reporter_.get(); }

}  // namespace metrics
}  // namespace kova
