// Fuzz entry point: a metric key path as a client or a configuration names it ("a/b//c/").
// The walk by text and the walk by tokenizer reach the same key, made once; the key is named
// after the path's last non-empty component, and the tree frees itself whatever its shape.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "metrics/metric_key.h"
#include "testing/fuzz/fuzz_check.h"

using kova::metrics::MetricKey;

namespace {

std::string LastComponent(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  const size_t slash = path.rfind('/', end);
  const size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  boost::intrusive_ptr<MetricKey> root(new MetricKey("/"));

  const boost::intrusive_ptr<MetricKey> key = root->key(path);
  KOVA_FUZZ_CHECK(key);
  const std::string last = LastComponent(path);
  if (last.empty()) {
    KOVA_FUZZ_CHECK(key == root);
  } else {
    KOVA_FUZZ_CHECK(key != root && key->name() == last && !key->is_instance());
  }
  KOVA_FUZZ_CHECK(root->key(path) == key);  // made on first use only

  const boost::char_separator<char> separator("/");
  MetricKey::tokenizer tokens(path, separator);
  KOVA_FUZZ_CHECK(root->make_key(tokens.begin(), tokens.end(), MetricKey::Key) == key);

  // An instance name is one component, whatever slashes it holds.
  const boost::intrusive_ptr<MetricKey> instance = key->instance(path);
  if (!path.empty()) {
    KOVA_FUZZ_CHECK(instance != key && instance->is_instance());
    KOVA_FUZZ_CHECK(instance->name().size() == path.size() && instance->name().find('/') == std::string::npos);
  }

  // Sweeping while a deep key is still held keeps it; the rest goes with the root.
  root->sweep_released_subkeys();
  KOVA_FUZZ_CHECK(root->key(path) == key);
  return 0;
}
