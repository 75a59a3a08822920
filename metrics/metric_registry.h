// The process's metric registry: the root of the key tree, the publishers that collected values
// go to, the built-in monitors and the repeating timer that drives the reporting cycle (monitor
// updates, collection, publication). MetricRegistry is a shared handle; MetricRegistryBuilder
// makes one from options or a "metrics" configuration subtree. The registry has no thread of
// its own: cycles run on the timer factory's thread or on the thread that calls Report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/ptr_container/ptr_vector.hpp>
#include <boost/shared_ptr.hpp>

#include "common/pointers.h"
#include "metrics/metric_key.h"
#include "metrics/publisher.h"

namespace boost {
namespace asio {
class io_context;
}  // namespace asio
}  // namespace boost

namespace kova {

class TimerFactory;

namespace metrics {

struct MetricRegistryOptions {
  // The defaults below.
  MetricRegistryOptions();
  // Keys "root_namespace", "report_interval_sec", "report_at_shutdown" and
  // "use_aligned_timers"; absent or unconvertible values keep the defaults silently. An empty
  // "root_namespace" becomes "/kova/" and the process name without a leading "lt-".
  explicit MetricRegistryOptions(const boost::property_tree::ptree& tree);

  std::string root_namespace = "/kova";  // path of the main key; relative key paths resolve below it
  int64_t report_interval_sec = 60;      // cycle period in seconds; 0 means 60, negative: no timer
  bool report_at_shutdown = false;       // run one last cycle in Shutdown
  bool use_aligned_timers = true;        // cycles on wall-clock multiples of the period
};

class MetricRegistry {
 public:
  struct impl_s;

  // A new, uninitialised registry: a root key, no main key, default options, no publishers.
  MetricRegistry();
  // Drops this handle; the last one shuts the registry down and destroys it.
  ~MetricRegistry();
  MetricRegistry(const MetricRegistry& other);
  MetricRegistry& operator=(const MetricRegistry& other);

  // The key at `path`, made where missing. "/a/b" resolves from the root key, anything else
  // (also "") from the main key; a relative path before init throws std::logic_error.
  boost::intrusive_ptr<MetricKey> key(const std::string& path) const;
  const boost::intrusive_ptr<MetricKey>& root_key() const;
  // Null before init.
  const boost::intrusive_ptr<MetricKey>& main_key() const;
  // The options in force (defaults before init, then with the period as clamped by init).
  const MetricRegistryOptions& options() const;

  // Takes the publisher over; it takes part from the next publication. A null pointer throws
  // boost::bad_pointer and appends nothing.
  void add(owner<Publisher*> publisher);

  // Takes options and publishers (`publishers` receives the registry's previous list), adds the
  // monitors named in `monitors` ("system-info", "file-system:<path>[:<path>...]") to those
  // present, makes the registry's own metrics and starts the timer. Returns true once running;
  // failures are exceptions (std::runtime_error for a self-metric key of another value type).
  bool init(TimerFactory& timers, const MetricRegistryOptions& options,
            owner<boost::ptr_vector<Publisher>&> publishers, const std::vector<std::string>& monitors);

  // One collection and one publication, without the registry mutex: callers must not run them
  // at the same time as a cycle, add or Shutdown.
  void Collect();
  void Publish();
  // One cycle (monitors, collection, publication) under the registry mutex, while running.
  // Exceptions of monitors, publishers and reporters propagate; the cycle ends there.
  void Report();
  // Stops the timer, runs the last cycle when report_at_shutdown is set, drops monitors and
  // publishers. Does nothing unless running.
  void Shutdown();

 private:
  boost::shared_ptr<impl_s> impl_;
};

// Builds one registry: construct, configure, then convert (build() or MetricRegistry).
class MetricRegistryBuilder {
 public:
  explicit MetricRegistryBuilder(TimerFactory& timers);
  // Deletes the publishers not handed to a registry.
  virtual ~MetricRegistryBuilder();
  MetricRegistryBuilder(const MetricRegistryBuilder&) = delete;
  MetricRegistryBuilder& operator=(const MetricRegistryBuilder&) = delete;

  // Recorded only; the registry's timer comes from the timer factory.
  MetricRegistryBuilder& set_io_service(boost::asio::io_context& io);
  MetricRegistryBuilder& set_options(const MetricRegistryOptions& options);
  // The builder owns the publisher from now on. A null pointer throws boost::bad_pointer.
  MetricRegistryBuilder& add_publisher(owner<Publisher*> publisher);
  // The options of `tree`, then its "publishers" ("log", "text", "noop"; "rpc" is left to the
  // daemon runtime, others are warned about) and "monitors" ("file-system" with its "path"
  // children, anything else recorded as named). A "text" child without "store" or "file"
  // throws boost::property_tree::ptree_bad_path; publishers added so far stay here.
  MetricRegistryBuilder& from_config(const boost::property_tree::ptree& tree);

  // A new registry that the caller owns, or null (logged with MXLIB100) when it does not run.
  // Exceptions of init propagate.
  MetricRegistry* build();
  // As build(), but a registry that does not run throws std::runtime_error.
  operator MetricRegistry();

  const MetricRegistryOptions& options() const { return options_; }
  const boost::ptr_vector<Publisher>& publishers() const { return publishers_; }
  const std::vector<std::string>& monitors() const { return monitors_; }

 private:
  bool PreBuild();

  TimerFactory& timers_;
  boost::asio::io_context* io_ = nullptr;
  MetricRegistryOptions options_;
  bool default_options_ = true;
  boost::ptr_vector<Publisher> publishers_;
  std::vector<std::string> monitors_;
};

}  // namespace metrics
}  // namespace kova
