// Test helper: the span sink (testing/wft/span_sink.py) as an outside program, with the batches
// it decoded parsed back from its output. The sink binds the fixed ports 127.0.0.1:6832 (UDP)
// and 127.0.0.1:14268 (HTTP), so tests start it inside a private network namespace. Its Python
// decoder is generated from the Jaeger IDL by the test fixture wft_jaeger_idl.
// Threads: one test thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "testing/outside_program.h"

namespace kova {
namespace testing {

struct SpanSinkOptions {
  bool udp = true;
  bool http = false;
  std::string statuses = "202";  // HTTP answers in order, the last repeating; 0: close unanswered
  bool brief = false;            // batches list span ids only
};

class SpanSink {
 public:
  // Starts the sink and waits until it is bound; throws std::runtime_error when it is not.
  explicit SpanSink(const SpanSinkOptions& options = {});

  // One record per datagram or POST, in arrival order (JSON keys as span_sink.py prints them;
  // all values are text).
  std::vector<boost::property_tree::ptree> Records() const;
  // All spans of all records ("batch.spans" children), in arrival order.
  std::vector<boost::property_tree::ptree> Spans() const;
  // Until the records hold at least `spans` spans (span_ids in brief mode); false at timeout.
  bool WaitForSpans(size_t spans, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForRecords(size_t records, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string Output() const { return program_->Output(); }

 private:
  std::unique_ptr<OutsideProgram> program_;
};

// The tag value under key in a list of tags (vStr, vLong, vDouble or vBool as text); "" when
// the key is absent. How many tags have the key goes to *count when given.
std::string TagValue(const boost::property_tree::ptree& tags, const std::string& key, int* count = nullptr);

}  // namespace testing
}  // namespace kova
