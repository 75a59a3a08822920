/*
 * Runs the span sink as a child program and reads its results back from its text output. Nothing
 * is cached: Records parses the whole output again on each call, and Spans and both wait methods
 * are built on it. The waits therefore poll, with a fresh parse in each round, until enough has
 * arrived or time is up.
 */
#include "testing/wft/span_sink.h"

#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>

#include <thread>

namespace kova {
namespace testing {

namespace {

// Polls done until it holds or the deadline passes.
template <class Done>
bool PollUntil(Done done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

SpanSink::SpanSink(const SpanSinkOptions& options) {
  std::vector<std::string> argv = {"/usr/bin/python3", KOVA_WFT_SPAN_SINK, "--gen-py", KOVA_WFT_IDL_GEN_PY};
  if (options.udp) argv.push_back("--udp");
  if (options.http) argv.push_back("--http");
  argv.push_back("--statuses");
  argv.push_back(options.statuses);
  if (options.brief) argv.push_back("--brief");
  program_ = std::make_unique<OutsideProgram>(argv);
  // READY is awaited before the constructor returns, so a test can send at once; the error carries
  // the program's output to show why the start failed.
  if (!program_->WaitForOutput("READY\n", std::chrono::seconds(20))) {
    throw std::runtime_error("span sink did not start: " + program_->Output());
  }
}

std::vector<boost::property_tree::ptree> SpanSink::Records() const {
  std::vector<boost::property_tree::ptree> records;
  std::istringstream lines(program_->Output());
  std::string line;
  while (std::getline(lines, line)) {
    // Lines without the BATCH prefix, READY among them, are not records; substr(6) drops the
    // prefix and its space.
    if (line.rfind("BATCH ", 0) != 0) continue;
    std::istringstream json(line.substr(6));
    boost::property_tree::ptree record;
    try {
      boost::property_tree::read_json(json, record);
    } catch (const std::exception&) {
      continue;  // a line still being written
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<boost::property_tree::ptree> SpanSink::Spans() const {
  std::vector<boost::property_tree::ptree> spans;
  for (const auto& record : Records()) {
    auto list = record.get_child_optional("batch.spans");
    // A record without batch.spans, such as one listing span ids only, adds nothing here.
    if (!list) continue;
    for (const auto& item : *list) spans.push_back(item.second);
  }
  return spans;
}

// Counts both full spans and bare span ids, so the same wait works whether or not the sink runs in
// brief mode.
bool SpanSink::WaitForSpans(size_t spans, std::chrono::milliseconds timeout) const {
  return PollUntil(
      [&] {
        size_t n = 0;
        for (const auto& record : Records()) {
          if (auto list = record.get_child_optional("batch.spans")) n += list->size();
          if (auto ids = record.get_child_optional("batch.span_ids")) n += ids->size();
        }
        return n >= spans;
      },
      timeout);
}

bool SpanSink::WaitForRecords(size_t records, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return Records().size() >= records; }, timeout);
}

// When several tags share the key, the last non-null value is returned and count tells the caller
// about the duplicates.
std::string TagValue(const boost::property_tree::ptree& tags, const std::string& key, int* count) {
  std::string value;
  int n = 0;
  for (const auto& item : tags) {
    const auto& tag = item.second;
    if (tag.get<std::string>("key", "") != key) continue;
    ++n;
    for (const char* field : {"vStr", "vLong", "vDouble", "vBool"}) {
      // A missing field and a JSON null, which the property tree stores as the text "null", are
      // both passed over, leaving the one field that was filled.
      std::string v = tag.get<std::string>(field, "null");
      if (v != "null") value = v;
    }
  }
  if (count) *count = n;
  return value;
}

}  // namespace testing
}  // namespace kova
