/*
 * Renders a report's key tree as text lines and returns them as one frame for the base class to
 * queue. serialize formats the report's tags once, then writeGulvaneKey walks the tree depth
 * first, extending a shared path and appending to a shared output string. Names and tag text are
 * rewritten on the way, so input bytes cannot break a line apart.
 */
#include "runtime/gulvane_exporter.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "metrics/log.h"
#include "ostrim/kova/metrics.pb.h"

namespace kova {
namespace metrics {

namespace {

using ValueMsg = ::ostrim::kova::metrics::MetricValueMsg;

// Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. Different names can
// therefore end up equal: "a b" and "a/b" both give "a_b".
void AppendRewritten(std::string& out, const std::string& text) {
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    const bool keep = (b < 0x80 && std::isalnum(b)) || c == '_' || c == '-' || c == '.';
    out.push_back(keep ? c : '_');
  }
}

// Inside the double quotes: escapes for the quote and the backslash, blanks for control bytes.
void AppendTagValue(std::string& out, const std::string& value, bool app) {
  for (char c : value) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b == 0x7F) {
      out.push_back(' ');
    } else if (app && c == '/') {
      // Only for the "app" tag: "shop/cart" is written as "shop.cart".
      out.push_back('.');
    } else {
      out.push_back(c);
    }
  }
}

// One row pairs a field's presence test with a getter that widens its value to double, so a single
// loop can handle fields of different types.
struct Aggregate {
  const char* suffix;
  bool (ValueMsg::*has)() const;
  double (*get)(const ValueMsg&);
};

// The suffix is the field name itself, turned into a string, so the two cannot drift apart.
#define KOVA_GULVANE_AGGREGATE(field) \
  { #field, &ValueMsg::has_##field, [](const ValueMsg& v) { return static_cast<double>(v.field()); } }

// The row order is the order of a key's lines; a field without a row is not exported.
const Aggregate kAggregates[] = {
    KOVA_GULVANE_AGGREGATE(value_last),  KOVA_GULVANE_AGGREGATE(value_num),   KOVA_GULVANE_AGGREGATE(value_min),
    KOVA_GULVANE_AGGREGATE(value_max),   KOVA_GULVANE_AGGREGATE(value_avg),   KOVA_GULVANE_AGGREGATE(value_sum),
    KOVA_GULVANE_AGGREGATE(value_rate),  KOVA_GULVANE_AGGREGATE(value_freq),  KOVA_GULVANE_AGGREGATE(value_p50),
    KOVA_GULVANE_AGGREGATE(sample_last), KOVA_GULVANE_AGGREGATE(sample_num),  KOVA_GULVANE_AGGREGATE(sample_min),
    KOVA_GULVANE_AGGREGATE(sample_max),  KOVA_GULVANE_AGGREGATE(sample_avg),  KOVA_GULVANE_AGGREGATE(sample_sum),
    KOVA_GULVANE_AGGREGATE(sample_rate), KOVA_GULVANE_AGGREGATE(sample_freq), KOVA_GULVANE_AGGREGATE(sample_twa),
    KOVA_GULVANE_AGGREGATE(sample_p50),  KOVA_GULVANE_AGGREGATE(sample_p75),  KOVA_GULVANE_AGGREGATE(sample_p90),
    KOVA_GULVANE_AGGREGATE(sample_p95),  KOVA_GULVANE_AGGREGATE(sample_p99),
};

#undef KOVA_GULVANE_AGGREGATE

}  // namespace

GulvaneExporter::GulvaneExporter(const Options& options, kova::TimerFactory& timers, kova::net::NetProvider& net,
                                 MetricKey& key, const tags& tags)
    : AsyncNetExporter("Metrics: GulvaneExporter", options, timers, net, key, tags) {}

template <class Tags>
std::string GulvaneExporter::formatGulvaneTags(const Tags& tags) {
  std::string text;
  for (const auto& tag : tags) {
    if (!tag.has_key() || tag.key().empty()) {
      KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s skipping tag - missing or empty key", name().c_str());
      continue;
    }
    if (!tag.has_value() || tag.value().empty()) {
      KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s skipping tag - missing or empty value", name().c_str());
      continue;
    }
    // Position of the key after the blank pushed next: for an empty text it is 1.
    const size_t start = text.size() + 1;
    text.push_back(' ');
    AppendRewritten(text, tag.key());
    // Compares up to the end of the text, so it must run after the key is rewritten and before the
    // equals sign is appended.
    const bool app = text.compare(start, std::string::npos, "app") == 0;
    text.append("=\"");
    AppendTagValue(text, tag.value(), app);
    text.push_back('"');
  }
  return text;
}

boost::intrusive_ptr<kova::SharedBuffer> GulvaneExporter::serialize(const ::ostrim::kova::metrics::MetricsReportMsg& report) {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s serializing", name().c_str());
  const std::string tags_text = formatGulvaneTags(report.tags());
  std::string path;
  std::string out;
  writeGulvaneKey(report.root(), tags_text, path, out);
  // Process counts this null as a dropped report.
  if (out.empty()) return nullptr;
  return new kova::SharedBuffer(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

// For "/" holding "cpu" holding "#", the path grows from empty to "cpu" to "cpu.num"; a value_last
// of 3 at 1700 then gives "cpu.num.value_last 3 1700" plus the tags.
void GulvaneExporter::writeGulvaneKey(const ::ostrim::kova::metrics::MetricKeyMsg& key, const std::string& tags_text,
                                      std::string& path, std::string& out) {
  // Drops the whole subtree but counts one metric, since the subkeys are not visited.
  if (!key.has_name() || key.name().empty()) {
    ++*stats().metric_dropped;
    KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s skipping key - missing or empty name", name().c_str());
    return;
  }
  // Taken before the dot is added, so the resize at the end removes both dot and name for the next
  // sibling.
  const size_t length = path.size();
  if (!path.empty()) path.push_back('.');
  if (key.name() == "/") {
    if (key.has_value()) {
      ++*stats().metric_dropped;
      KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s skipping value - unexpected for the root key", name().c_str());
    }
  } else {
    if (key.name() == "#") {
      path.append("num");
    } else if (key.name() == "~") {
      path.append("event");
    } else {
      AppendRewritten(path, key.name());
    }
    if (key.has_value()) {
      const ValueMsg& value = key.value();
      if (value.has_timestamp()) {
        std::string line_tags = tags_text;
        if (value.tags_size() > 0) line_tags.append(formatGulvaneTags(value.tags()));
        char number[64];
        for (const Aggregate& aggregate : kAggregates) {
          if (!(value.*aggregate.has)()) continue;
          // %g keeps six significant digits, so 1234567 is written as 1.23457e+06. Even the
          // longest number and time stamp need fewer than 40 bytes.
          snprintf(number, sizeof number, " %g %" PRIu64, aggregate.get(value), static_cast<uint64_t>(value.timestamp()));
          out.append(path);
          out.push_back('.');
          out.append(aggregate.suffix);
          out.append(number);
          out.append(line_tags);
          out.push_back('\n');
        }
        // Once per value, however many lines it gave, even none.
        ++*stats().metric_processed;
      } else {
        ++*stats().metric_dropped;
        KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s skipping value - missing timestamp", name().c_str());
      }
    }
  }
  // Runs even when this key's own value was missing or dropped.
  for (const auto& subkey : key.subkeys()) writeGulvaneKey(subkey, tags_text, path, out);
  path.resize(length);
}

}  // namespace metrics
}  // namespace kova
