// Where collected metrics go: a Publisher is a named sink owned by the registry; for each
// publishing pass it hands out a Reporter that visits the key tree (the key of a level and its
// instances, then one subkey reporter per child, then done()). NoopPublisher discards all.
// Derived publishers (the RPC publisher of the daemon runtime) rely on the virtual slot order.
#pragma once

#include <memory>
#include <string>

namespace kova {
namespace metrics {

class MetricKey;
struct MetricData;

class Reporter {
 public:
  virtual ~Reporter();

  // The reporter for the subtree below the child `name`; never null, borrowed for the pass.
  Reporter* subkey(const std::string& name) { return subkey_impl(name); }
  // One key's record. `path` is "" for the root key, "/a/b" below it; an instance key comes
  // with its parent's path and its own name as data.tags.
  void operator()(const std::string& path, const MetricKey& key, const MetricData& data) {
    set_impl(path, key, data);
  }
  // The end of one level of the walk: after the level's key and its whole subtree.
  void done() { done_impl(); }

 private:
  virtual Reporter* subkey_impl(const std::string& name) = 0;
  virtual void set_impl(const std::string& path, const MetricKey& key, const MetricData& data) = 0;
  virtual void done_impl() = 0;
};

class Publisher {
 public:
  explicit Publisher(std::string name);
  virtual ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  const std::string& name() const { return name_; }
  // The reporter of the next pass (owned by the publisher).
  Reporter* Report() { return ReportImpl(); }

 private:
  virtual Reporter* ReportImpl() = 0;

  std::string name_;
};

namespace impl {
class NoopReporter;
}  // namespace impl

// "noop": a reporter that accepts and drops every call.
class NoopPublisher : public Publisher {
 public:
  NoopPublisher();
  ~NoopPublisher() override;

 private:
  Reporter* ReportImpl() override;

  std::unique_ptr<impl::NoopReporter> reporter_;
};

}  // namespace metrics
}  // namespace kova
