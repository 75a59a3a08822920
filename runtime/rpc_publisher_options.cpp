/*
 * Builds the publisher's settings from one configuration tree: the constructor that takes the tree
 * first runs the default one, then overwrites a numeric setting only with text that parses.
 * Numbers go through two whole-text helpers, which report failure as none instead of throwing.
 * Configured tags keep the order of the tree and the built-in ones are appended behind them.
 */
#include "runtime/rpc_publisher_options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <boost/optional.hpp>

#include "common/string_format.h"
#include "metrics/log.h"

namespace kova {
namespace metrics {

const char* const METRICS_COLLECTOR_ENDPOINT = "tcp://127.0.0.1:4554";

namespace {

std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// The whole text (white space around it allowed) as a signed 32-bit number.
boost::optional<int32_t> WholeInt32(const std::string& raw) {
  const std::string text = Trimmed(raw);
  // Without this test an empty text could pass as 0: strtoll converts nothing and leaves end at
  // the start, which for an empty text is also its end.
  if (text.empty()) return boost::none;
  // strtoll sets errno on overflow but does not clear it on success, so an error left by an
  // earlier call would reject a good number.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return boost::none;
  // 3000000000 fits long long and is refused here; the cast alone would not keep its value.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return boost::none;
  }
  return static_cast<int32_t>(value);
}

// The whole text as an unsigned 64-bit number; a leading '-' is not one (strtoull would wrap it).
boost::optional<uint64_t> WholeUint64(const std::string& raw) {
  const std::string text = Trimmed(raw);
  if (text.empty() || text[0] == '-') return boost::none;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return boost::none;
  return static_cast<uint64_t>(value);
}

// The attribute form wins over the child form; absent gives "".
std::string TagField(const boost::property_tree::ptree& tag, const std::string& name) {
  // An attribute that is present but empty still wins: the child is not looked at and the caller
  // sees an empty field.
  if (boost::optional<std::string> attribute = tag.get_optional<std::string>("<xmlattr>." + name)) {
    return *attribute;
  }
  return tag.get<std::string>(name, "");
}

bool Alphanumeric(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

RpcPublisherOptions::RpcPublisherOptions()
    : endpoint(METRICS_COLLECTOR_ENDPOINT),
      retry(std::chrono::milliseconds(5000), std::chrono::milliseconds(900000), 2.0, kova::RetryPolicy::kUnlimited) {}

RpcPublisherOptions::RpcPublisherOptions(const boost::property_tree::ptree& config, const std::string& app)
    : RpcPublisherOptions() {
  if (boost::optional<std::string> text = config.get_optional<std::string>("report_flush_interval")) {
    if (boost::optional<int32_t> value = WholeInt32(*text)) report_flush_interval = *value;
  }
  endpoint = kova::net::Endpoint(config.get<std::string>("endpoint", endpoint.uri));
  if (boost::optional<std::string> text = config.get_optional<std::string>("max_report_queue_size")) {
    if (boost::optional<uint64_t> value = WholeUint64(*text)) max_report_queue_size = static_cast<size_t>(*value);
  }
  bool source_configured = false;
  if (boost::optional<const boost::property_tree::ptree&> configured = config.get_child_optional("tags")) {
    for (const auto& child : *configured) {
      if (child.first != "tag") continue;
      std::string key = TagField(child.second, "key");
      std::string value = TagField(child.second, "value");
      // A "source" tag with an empty value is skipped and leaves source_configured false, so the
      // built-in one is still appended. The key is compared before it is moved into the list.
      if (!key.empty() && !value.empty()) {
        if (key == "source") source_configured = true;
        tags.emplace_back(std::move(key), std::move(value));
      } else {
        KOVA_METRICS_LOG(kova::log_level::kWarning)
            .put("Metrics: RpcPublisher: Options - skipping tag '%s' - no key/value", child.first.c_str());
      }
    }
  }
  if (!source_configured) tags.emplace_back("source", "");
  // Only the ends are trimmed: "/my.app/" gives begin 1 and end 7, hence "my.app". A text without
  // letters or digits leaves both at its size, and substr then yields an empty tag value.
  size_t begin = 0;
  size_t end = app.size();
  while (begin < end && !Alphanumeric(app[begin])) ++begin;
  while (end > begin && !Alphanumeric(app[end - 1])) --end;
  const std::string trimmed = app.substr(begin, end - begin);
  KOVA_METRICS_LOG(kova::log_level::kInfo).put("Metrics: RpcPublisher - adding tag app='%s'", trimmed.c_str());
  tags.emplace_back("app", trimmed);
}

std::string RpcPublisherOptions::to_string() const {
  return kova::string_format("{ endpoint:'%s', max_report_queue_size:%zu, tags:%u report_flush_interval:%d}",
                             endpoint.uri.c_str(), max_report_queue_size, static_cast<unsigned>(tags.size()),
                             report_flush_interval);
}

}  // namespace metrics
}  // namespace kova
