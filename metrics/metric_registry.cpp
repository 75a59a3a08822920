/*
 * Gathers registry settings from code or a property tree and starts a registry with them. The
 * builder only collects options, publishers and monitor names; PreBuild fills in a fallback
 * publisher, and either conversion then makes a fresh registry and passes the lot to its init. The
 * MetricRegistry methods forward to a shared impl_s, so copies of a handle act on one registry.
 * Absolute key paths resolve as soon as a registry exists, while relative ones need the main key.
 */
#include "metrics/metric_registry.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/process_identity.h"
#include "common/string_format.h"
#include "common/filesystem/rotating_file.h"
#include "metrics/detail/registry_impl.h"
#include "metrics/detail/root_namespace.h"
#include "metrics/log.h"
#include "metrics/log_publisher.h"
#include "metrics/text_publisher.h"

namespace kova {
namespace metrics {

// --- options -------------------------------------------------------------------------------

namespace detail {

std::string StripLtPrefix(const std::string& process_name) {
  // Removes the prefix once only: "lt-agent" becomes "agent" and "lt-lt-agent" becomes "lt-agent".
  // A name shorter than the prefix compares unequal and comes back unchanged.
  static const std::string kPrefix = "lt-";
  if (process_name.compare(0, kPrefix.size(), kPrefix) == 0) return process_name.substr(kPrefix.size());
  return process_name;
}

}  // namespace detail

MetricRegistryOptions::MetricRegistryOptions() = default;

MetricRegistryOptions::MetricRegistryOptions(const boost::property_tree::ptree& tree) {
  if (boost::optional<std::string> value = tree.get_optional<std::string>("root_namespace")) {
    // Absent and empty differ: without the entry the member default "/kova" stays, while an empty
    // entry in a process called "lt-agent" gives "/kova/agent".
    root_namespace = value->empty() ? "/kova/" + detail::StripLtPrefix(current_process_name()) : *value;
  }
  if (boost::optional<int64_t> value = tree.get_optional<int64_t>("report_interval_sec")) {
    report_interval_sec = *value;
  }
  if (boost::optional<bool> value = tree.get_optional<bool>("report_at_shutdown")) report_at_shutdown = *value;
  if (boost::optional<bool> value = tree.get_optional<bool>("use_aligned_timers")) use_aligned_timers = *value;
}

// --- registry handle -----------------------------------------------------------------------

MetricRegistry::MetricRegistry() : impl_(boost::make_shared<impl_s>()) {}

MetricRegistry::~MetricRegistry() = default;

// Copies the shared pointer, not the registry: init, add or Shutdown through one handle shows in
// every copy.
MetricRegistry::MetricRegistry(const MetricRegistry& other) = default;

MetricRegistry& MetricRegistry::operator=(const MetricRegistry& other) = default;

boost::intrusive_ptr<MetricKey> MetricRegistry::key(const std::string& path) const {
  if (!path.empty() && path[0] == '/') return impl_->root_key->key(path);
  // An empty path counts as relative, so it throws here too when there is no main key yet.
  if (!impl_->main_key) {
    throw std::logic_error(string_format("MetricRegistry: relative key '%s' before init", path.c_str()));
  }
  return impl_->main_key->key(path);
}

const boost::intrusive_ptr<MetricKey>& MetricRegistry::root_key() const { return impl_->root_key; }

const boost::intrusive_ptr<MetricKey>& MetricRegistry::main_key() const { return impl_->main_key; }

const MetricRegistryOptions& MetricRegistry::options() const { return impl_->options; }

void MetricRegistry::add(owner<Publisher*> publisher) { impl_->add(publisher); }

// The publisher list is passed by reference and is exchanged with the registry's own, so the
// caller's container holds different contents afterwards.
bool MetricRegistry::init(TimerFactory& timers, const MetricRegistryOptions& options,
                          owner<boost::ptr_vector<Publisher>&> publishers, const std::vector<std::string>& monitors) {
  return impl_->init(timers, options, publishers, monitors);
}

void MetricRegistry::Collect() { impl_->Collect(); }

void MetricRegistry::Publish() { impl_->Publish(); }

void MetricRegistry::Report() { impl_->Report(); }

void MetricRegistry::Shutdown() { impl_->Shutdown(); }

// --- builder -------------------------------------------------------------------------------

MetricRegistryBuilder::MetricRegistryBuilder(TimerFactory& timers) : timers_(timers) {}

MetricRegistryBuilder::~MetricRegistryBuilder() = default;

MetricRegistryBuilder& MetricRegistryBuilder::set_io_service(boost::asio::io_context& io) {
  io_ = &io;
  return *this;
}

MetricRegistryBuilder& MetricRegistryBuilder::set_options(const MetricRegistryOptions& options) {
  options_ = options;
  // Affects only the log line in PreBuild; the options themselves are used either way.
  default_options_ = false;
  return *this;
}

MetricRegistryBuilder& MetricRegistryBuilder::add_publisher(owner<Publisher*> publisher) {
  publishers_.push_back(publisher.get());  // null: boost::bad_pointer; a failed append deletes it
  return *this;
}

MetricRegistryBuilder& MetricRegistryBuilder::from_config(const boost::property_tree::ptree& tree) {
  // Replaces the options as a whole, including any given earlier through set_options, whereas the
  // publishers and monitors read below are appended to what the builder already has. An exception
  // while reading publishers leaves the new options in place and the monitors unread.
  options_ = MetricRegistryOptions(tree);
  default_options_ = false;
  if (boost::optional<const boost::property_tree::ptree&> publishers = tree.get_child_optional("publishers")) {
    for (const auto& child : *publishers) {
      const std::string& name = child.first;
      if (name == "log") {
        add_publisher(new LogPublisher(LogPublisherOptions(child.second)));
      } else if (name == "text") {
        filesystem::FileRotation::Options rotation(child.second);  // ptree_bad_path before anything is made
        add_publisher(new TextPublisher(rotation));
      } else if (name == "noop") {
        add_publisher(new NoopPublisher());
      } else if (name == "rpc") {
        // The daemon runtime adds its RPC publishers itself.
      } else {
        KOVA_METRICS_LOG(kova::log_level::kWarning)
            .put("Metrics: unsupported publisher '%s' in configuration", name.c_str());
      }
    }
  }
  if (boost::optional<const boost::property_tree::ptree&> monitors = tree.get_child_optional("monitors")) {
    for (const auto& child : *monitors) {
      // Other monitors are recorded by name alone; whatever their subtree contains is not read.
      if (child.first != "file-system") {
        monitors_.push_back(child.first);
        continue;
      }
      // Joins all usable paths of this child into one entry: paths "/" and "/data" give
      // "file-system:/:/data". With no usable path the entry is the bare "file-system".
      std::string entry = "file-system";
      for (const auto& path : child.second) {
        if (path.first != "path" || path.second.data().empty()) continue;
        // ":" separates the paths of the entry; such a path would be split into wrong ones.
        if (path.second.data().find(':') != std::string::npos) {
          KOVA_METRICS_LOG(kova::log_level::kWarning)
              .put("Metrics: unsupported file-system path '%s' in configuration", path.second.data().c_str());
          continue;
        }
        entry += ':';
        entry += path.second.data();
      }
      monitors_.push_back(entry);
    }
  }
  return *this;
}

// Makes sure that init receives at least one publisher. It returns true in every case, and both
// callers ignore the result.
bool MetricRegistryBuilder::PreBuild() {
  if (default_options_) {
    KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: using default settings for Registry");
  }
  if (publishers_.empty()) {
    KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: using default noop publisher for Registry");
    add_publisher(new NoopPublisher());
  }
  return true;
}

MetricRegistry* MetricRegistryBuilder::build() {
  PreBuild();
  // The unique_ptr deletes the registry when init returns false or throws; release passes
  // ownership to the caller only after success.
  std::unique_ptr<MetricRegistry> registry(new MetricRegistry());
  // Init takes the publishers out of the builder, while options and monitors stay. A second
  // conversion of the same builder therefore starts with the empty list of the fresh registry and
  // falls back to the noop publisher unless more are added.
  if (!registry->init(timers_, options_, publishers_, monitors_)) {
    KOVA_METRICS_LOG(kova::log_level::kError).tag("errorCode:MXLIB100").put("Metrics: failed to initialize Registry");
    return nullptr;
  }
  return registry.release();
}

// Returns a handle by value, so there is no pointer to own and no null to report failure with;
// hence the exception where build returns null.
MetricRegistryBuilder::operator MetricRegistry() {
  PreBuild();
  MetricRegistry registry;
  if (!registry.init(timers_, options_, publishers_, monitors_)) {
    KOVA_METRICS_LOG(kova::log_level::kError).tag("errorCode:MXLIB100").put("Metrics: failed to initialize Registry");
    throw std::runtime_error("Metrics: failed to initialize Registry");
  }
  return registry;
}

}  // namespace metrics
}  // namespace kova
