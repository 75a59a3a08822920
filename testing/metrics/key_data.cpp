/*
 * Closes a key's live window on request and reads the closed window through a serializer.
 */
#include "testing/metrics/key_data.h"

#include "testing/metrics/metric_key_peer.h"

namespace kova {
namespace testing {

metrics::MetricData ClosedData(const metrics::MetricKey& key) {
  metrics::BasicSerializer serializer;
  key.serialize(serializer, false);
  return serializer.data();
}

metrics::MetricData CollectData(metrics::MetricKey& root, const std::string& path) {
  boost::intrusive_ptr<metrics::MetricKey> key = root.key(path);
  // Collecting comes first, because ClosedData reads the window that this call closes.
  MetricKeyTestPeer::collect(*key);
  return ClosedData(*key);
}

}  // namespace testing
}  // namespace kova
