/*
 * Turns a metrics report into text lines by walking its key tree depth first. serialize formats
 * the report's tags once and passes them down with one path buffer and one output buffer, which
 * append shares through the whole recursion. Each key extends the path, writes a line if it holds
 * a usable text value, visits its subkeys and then cuts the path back. Written and skipped values
 * are counted in the exporter's stats.
 */
#include "runtime/text_exporter.h"

#include <cinttypes>

#include "metrics/log.h"
#include "ostrim/kova/metrics.pb.h"

namespace kova {
namespace metrics {

namespace {

// Outside text never breaks a line: control bytes become blanks.
void AppendClean(std::string& out, const std::string& text) {
  for (char c : text) {
    // The unsigned copy matters where char is signed: bytes from 0x80 up would be negative there,
    // compare below 0x20 and be blanked, which would destroy UTF-8 text.
    const unsigned char b = static_cast<unsigned char>(c);
    out.push_back(b < 0x20 || b == 0x7F ? ' ' : c);
  }
}

}  // namespace

TextExporter::TextExporter(const Options& options, kova::Dispatcher& dispatcher, MetricKey& key, const tags& tags)
    : AsyncFileExporter("Metrics: TextExporter", options, dispatcher, key, tags) {}

// Tags without a key or a value are left out: a=1, b with an empty value and c=3 give "[a=1 c=3]".
// No tags at all give an empty string, but a set whose tags are all skipped gives "[]".
template <class Tags>
std::string TextExporter::formatTextTags(const Tags& tags) {
  std::string text;
  if (tags.empty()) return text;
  text.push_back('[');
  bool first = true;
  for (const auto& tag : tags) {
    if (!tag.has_key() || tag.key().empty()) {
      KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s skipping tag - missing or empty key", name().c_str());
      continue;
    }
    if (!tag.has_value() || tag.value().empty()) {
      KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s skipping tag - missing or empty value", name().c_str());
      continue;
    }
    if (!first) text.push_back(' ');
    // Cleared only once a tag is really written, so skipped leading tags leave no stray blank
    // after the bracket.
    first = false;
    AppendClean(text, tag.key());
    text.push_back('=');
    AppendClean(text, tag.value());
  }
  text.push_back(']');
  return text;
}

boost::intrusive_ptr<kova::SharedBuffer> TextExporter::serialize(const ::ostrim::kova::metrics::MetricsReportMsg& report) {
  KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s serializing", name().c_str());
  const std::string report_tags = formatTextTags(report.tags());
  std::string path;
  std::string out;
  append(report.root(), report_tags, path, out);
  if (out.empty()) return nullptr;
  return new kova::SharedBuffer(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

// A key without a name is dropped with its whole subtree but counted once. Otherwise a bad value
// costs only its own line and the subkeys are still visited. The root "/" brings its own slash and
// the others add one after their name: "/", "cpu", "load" become "/cpu/load".
void TextExporter::append(const ::ostrim::kova::metrics::MetricKeyMsg& key, const std::string& report_tags,
                          std::string& path, std::string& out) {
  if (!key.has_name() || key.name().empty()) {
    ++*stats().metric_dropped;
    KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s skipping key - missing or empty name", name().c_str());
    return;
  }
  const size_t length = path.size();
  AppendClean(path, key.name());
  const bool root = key.name() == "/";
  if (key.has_value()) {
    const auto& value = key.value();
    if (root) {
      ++*stats().metric_dropped;
      KOVA_METRICS_LOG(kova::log_level::kDebug).put("%s skipping value - unexpected for the root key", name().c_str());
    } else if (!value.has_timestamp()) {
      ++*stats().metric_dropped;
      KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s skipping value - missing timestamp", name().c_str());
      path.push_back('/');
    } else if (!value.has_text()) {
      ++*stats().metric_dropped;
      KOVA_METRICS_LOG(kova::log_level::kTrace).put("%s skipping value - no string value", name().c_str());
      path.push_back('/');
    } else {
      // Large enough for the longest stamp: 20 digits of a 64-bit number, the blank and the
      // terminating null make 22.
      char stamp[24];
      snprintf(stamp, sizeof stamp, "%" PRIu64 " ", static_cast<uint64_t>(value.timestamp()));
      out.append(stamp);
      // The separator follows even when the report has no tags, so such a line has two blanks in a
      // row: "5  /cpu/load 3".
      out.append(report_tags);
      out.push_back(' ');
      out.append(path);
      if (value.tags_size() > 0) {
        out.push_back(' ');
        out.append(formatTextTags(value.tags()));
      }
      out.push_back(' ');
      AppendClean(out, value.text());
      out.push_back('\n');
      ++*stats().metric_processed;
      // Added after the line is written, so the exported path has no trailing slash while the
      // subkeys' paths get their separator.
      path.push_back('/');
    }
  } else if (!root) {
    path.push_back('/');
  }
  for (const auto& subkey : key.subkeys()) append(subkey, report_tags, path, out);
  // Restores the caller's path, so the next sibling starts from the same prefix.
  path.resize(length);
}

}  // namespace metrics
}  // namespace kova
