// The exporter queue and the statistics records of every exporter.
#include "runtime/exporter_queue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "metrics/log.h"
#include "metrics/serializer.h"
#include "runtime/metrics_exporter.h"
#include "testing/log_capture.h"

namespace kova {
namespace metrics {
namespace {

// Counts its destructions, so a test sees when the queue let go of the last reference.
class CountedBuffer : public kova::SharedBuffer {
 public:
  explicit CountedBuffer(int* destroyed) : destroyed_(destroyed) {}
  // Counts through the pointer at the moment the last reference goes, so the int must outlive each
  // buffer made on it. The fixture's destroyed_ does, since the entries are local to a test body.
  ~CountedBuffer() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

// The live window of a handle's value, as a reporter would see it.
template <class T>
MetricData Live(const Metric<T>& metric) {
  BasicSerializer serializer;
  // Reading leaves the window as it is: the first test below reads the size after each of four
  // steps and still finds four samples at the end.
  metric.value()->serialize(serializer, true);
  return serializer.data();
}

// The value a handle on `key` finds (the key's own, when it has one of type T).
template <class T>
boost::intrusive_ptr<MetricValue> ValueAt(const boost::intrusive_ptr<MetricKey>& key) {
  // The handle is a temporary, but the returned pointer holds its own reference to the value.
  // Comparing such pointers tells whether two handles share one counter.
  return Metric<T>(key).value();
}

class ExporterQueueTest : public ::testing::Test {
 protected:
  ExporterQueueTest() : root_(new MetricKey("/")), parent_(root_->key("kova/metrics/exporter")) {}

  boost::intrusive_ptr<MetricKey> root_;
  // Must stay below root_: members are initialized in declaration order, and the constructor
  // derives this key from root_.
  boost::intrusive_ptr<MetricKey> parent_;
  int destroyed_ = 0;
};

TEST_F(ExporterQueueTest, PushPushPopPopRecordsEachStep) {
  ExporterQueueMetrics metrics(*parent_->key("queue"), tags("type", "text"));
  ExporterQueue queue(metrics);
  ExporterQueue::Entry first(new CountedBuffer(&destroyed_));
  ExporterQueue::Entry second(new CountedBuffer(&destroyed_));
  std::vector<uint64_t> sizes;
  EXPECT_EQ(1u, queue.push(first));
  sizes.push_back(*Live(metrics.size).value_last);
  EXPECT_EQ(2u, queue.push(second));
  sizes.push_back(*Live(metrics.size).value_last);
  ExporterQueue::Entry out;
  ASSERT_TRUE(queue.pop(out));
  EXPECT_EQ(first, out) << "first in, first out";
  sizes.push_back(*Live(metrics.size).value_last);
  // Overwriting out drops its reference to the first buffer, which lives on through the test's own
  // first.
  ASSERT_TRUE(queue.pop(out));
  EXPECT_EQ(second, out);
  sizes.push_back(*Live(metrics.size).value_last);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 1, 0}), sizes);

  // The window holds the samples 1, 2, 1 and 0, hence four samples with minimum 0 and maximum 2.
  // Ingress has one sample for each push, egress and duration one for each pop.
  const MetricData size = Live(metrics.size);
  EXPECT_EQ(4u, *size.sample_num);
  EXPECT_EQ(0u, size.sample_min_max->min);
  EXPECT_EQ(2u, size.sample_min_max->max);
  EXPECT_EQ(2u, *Live(metrics.ingress).sample_num);
  EXPECT_EQ(2u, *Live(metrics.egress).sample_num);
  EXPECT_EQ(2u, *Live(metrics.duration).sample_num);
  EXPECT_EQ(0, destroyed_) << "the queue never copies or frees a buffer it hands out";

  // The handles sit on the instance of the tags, under the given key.
  EXPECT_EQ(metrics.size.value(), ValueAt<UnitCounterT<uint64_t>>(parent_->key("queue/size")->instance("type=text")));
}

TEST_F(ExporterQueueTest, PopOnEmptyChangesNothing) {
  ExporterQueueMetrics metrics(*parent_, tags());
  ExporterQueue queue(metrics);
  ExporterQueue::Entry out(new CountedBuffer(&destroyed_));
  // A second reference to the same buffer, so a failed pop that cleared or replaced out would show
  // in the comparison below.
  ExporterQueue::Entry kept = out;
  EXPECT_FALSE(queue.pop(out));
  EXPECT_EQ(kept, out);
  // The size may lack sample_num altogether before its first sample, so presence is tested first.
  // The other three are dereferenced directly and must report a zero.
  EXPECT_FALSE(Live(metrics.size).sample_num && *Live(metrics.size).sample_num != 0);
  EXPECT_EQ(0u, *Live(metrics.egress).sample_num);
  EXPECT_EQ(0u, *Live(metrics.duration).sample_num);
  EXPECT_EQ(0u, *Live(metrics.ingress).sample_num);
}

TEST_F(ExporterQueueTest, ResetAndDestructionReleaseTheEntries) {
  ExporterQueueMetrics metrics(*parent_, tags());
  {
    ExporterQueue queue(metrics);
    // Each entry is a temporary, which leaves the queue with the sole reference, so the
    // destruction count shows exactly when the queue releases it.
    for (int i = 0; i < 3; ++i) queue.push(ExporterQueue::Entry(new CountedBuffer(&destroyed_)));
    queue.reset();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(0u, queue.size());
    EXPECT_EQ(3, destroyed_);
    // The reset records a single sample of 0. Counting down 2, 1, 0 would give six samples instead
    // of four.
    const MetricData size = Live(metrics.size);
    EXPECT_EQ(0u, *size.value_last);
    EXPECT_EQ(4u, *size.sample_num) << "three pushes and the reset";
    EXPECT_EQ(0u, *Live(metrics.egress).sample_num) << "reset entries are not egress";
    EXPECT_EQ(0u, *Live(metrics.duration).sample_num);

    // These two stay queued until the block ends, which takes the destruction count from 3 to 5.
    queue.push(ExporterQueue::Entry(new CountedBuffer(&destroyed_)));
    queue.push(ExporterQueue::Entry(new CountedBuffer(&destroyed_)));
  }
  EXPECT_EQ(5, destroyed_) << "a destroyed queue releases what it still holds";
  EXPECT_EQ(0u, *Live(metrics.egress).sample_num);
}

TEST_F(ExporterQueueTest, WrongValueTypeFailsTheRecordAndReleasesItsHandles) {
  testing::ScopedLogLevel level(library_log_level, log_level::kTrace);
  testing::LogCapture log;
  boost::intrusive_ptr<MetricKey> queue_key = parent_->key("queue");
  // Puts a value of another type on the size key before the record below asks for its own counter
  // there.
  Metric<FrequencyCounter> taken(queue_key->key("size"));
  bool thrown = false;
  // A plain try block, unlike EXPECT_THROW, gives access to the exception's text, which must equal
  // the logged line.
  try {
    ExporterQueueMetrics metrics(*queue_key, tags());
  } catch (const std::runtime_error& e) {
    thrown = true;
    EXPECT_STREQ("Metric: wrong value type (139586437120 != 6442450944)", e.what());
  }
  EXPECT_TRUE(thrown);
  auto line = log.FindTag("errorCode:MXLIB200");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(log_level::kError, line->level);
  EXPECT_EQ("Metric: wrong value type (139586437120 != 6442450944)", line->text);

  // A clash on the third handle: the two made before it are released (the leak check sees it).
  boost::intrusive_ptr<MetricKey> late_key = parent_->key("late");
  // This value sits on the key itself, while the record asks for the instance type=text. The clash
  // must still throw, so a key and its instances have to agree on one value type.
  Metric<UnitCounterT<uint64_t>> egress(late_key->key("egress"));
  EXPECT_THROW(ExporterQueueMetrics(*late_key, tags("type", "text")), std::runtime_error);

  // A record built later under an intact key works, and the failed one left nothing behind
  // that holds the size key's value but the test's own handle.
  ExporterQueueMetrics other(*parent_->key("other"), tags());
  ExporterQueue queue(other);
  EXPECT_EQ(1u, queue.push(ExporterQueue::Entry(new CountedBuffer(&destroyed_))));
}

TEST_F(ExporterQueueTest, StatsWithTheSameKeyAndTagsShareTheirCounters) {
  MetricsExporterStats first(*parent_, tags("type", "proto"));
  MetricsExporterStats second(*parent_, tags("type", "proto"));
  MetricsExporterStats other(*parent_, tags("type", "text"));
  // One increment through each of two records reads as 2 only if both handles point to the same
  // counter. The drop is likewise counted through second and read through first, while the record
  // with another tag value stays at zero.
  ++*first.report_processed;
  ++*second.report_processed;
  ++*second.metric_dropped;
  EXPECT_EQ(first.report_processed.value(), second.report_processed.value());
  EXPECT_EQ(2u, *Live(first.report_processed).sample_num);
  EXPECT_EQ(1u, *Live(first.metric_dropped).sample_num);
  EXPECT_EQ(0u, *Live(other.report_processed).sample_num);
  // Finds the counters by path and tag text, which fixes where a record puts them: the pair type
  // and proto becomes the instance type=proto.
  EXPECT_EQ(first.report_submitted.value(),
            ValueAt<FrequencyCounter>(parent_->key("report/submitted")->instance("type=proto")));
  EXPECT_EQ(first.metric_processed.value(),
            ValueAt<FrequencyCounter>(parent_->key("metric/processed")->instance("type=proto")));
  EXPECT_EQ(first.report_dropped.value(), ValueAt<FrequencyCounter>(parent_->key("report/dropped")->instance("type=proto")));
}

}  // namespace
}  // namespace metrics
}  // namespace kova
