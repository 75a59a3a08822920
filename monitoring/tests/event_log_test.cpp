// The event logger's records (severity table, levels, tags, text) and the syslog reporter's
// rendering of message templates from feature contexts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitoring/config.h"
#include "monitoring/event_logger.h"
#include "monitoring/log.h"
#include "monitoring/syslog_reporter.h"
#include "testing/log_capture.h"
#include "testing/monitoring/catalogue_files.h"

namespace kova {
namespace monitoring {
namespace {

// The sixteen bytes run from 0x10 to 0x1f, so each one differs and a swapped or dropped byte would
// show in the text form. Byte 10, for example, is 0x1a and must print as "1a" right after the
// fourth dash of kEntityText.
boost::uuids::uuid Entity() {
  boost::uuids::uuid id{};
  for (uint8_t i = 0; i < 16; ++i) id.data[i] = static_cast<uint8_t>(0x10 + i);
  return id;
}
const char kEntityText[] = "10111213-1415-1617-1819-1a1b1c1d1e1f";

// Starts from a catalogue entry and overrides what the tests look at: the two templates, the
// severity, and the names that end up in the record's tag. The default severity "error" is the
// reason the rendering cases expect log_level::kError on their records.
boost::shared_ptr<Config> Definition(const std::string& raise, const std::string& clear,
                                     const std::string& severity = "error") {
  auto c = ConfigFromCatalogue("k", kova::testing::CatalogueEntry(7, 1), 7, "src");
  c->description = raise;
  c->description_on_clear = clear;
  c->severity = severity;
  c->feature_name = "links";
  c->event_type = "link_down";
  return c;
}

boost::shared_ptr<ReportedEvent> Event(boost::shared_ptr<Config> config, bool status, const std::string& context) {
  return boost::shared_ptr<ReportedEvent>(new ReportedEvent(Entity(), config, status, context));
}

// The event records among the captured messages (those carrying the event tags).
std::vector<kova::testing::CapturedLog> Records(const kova::testing::LogCapture& logs) {
  std::vector<kova::testing::CapturedLog> out;
  for (const auto& m : logs.Messages()) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The library's
    // own log lines lack the prefix and are left out, which lets callers check exact record
    // counts.
    if (m.tag.rfind("eventState:", 0) == 0) out.push_back(m);
  }
  return out;
}

TEST(EventLoggerTest, SeverityTable) {
  struct Case {
    const char* severity;
    int level;  // 0: no record
  };
  // The severity is matched exactly: a capital letter, an unlisted word or a trailing blank gives
  // no record at all, not a default level.
  const std::vector<Case> cases = {{"critical", 1}, {"error", 2}, {"warning", 3}, {"info", 4},
                                   {"Warning", 0},  {"major", 0}, {"", 0},        {"info ", 0}};
  EventLogger logger;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    // A fresh capture for each case, so that records[0] can only come from the call below.
    kova::testing::LogCapture logs;
    // The definition says "error" throughout while the call passes c.severity. The tag and level
    // checked below must therefore follow the argument, not the definition.
    EXPECT_EQ(logger.OutputEventReport(c.severity, "text", Event(Definition("", ""), true, "")), c.level != 0);
    auto records = Records(logs);
    if (c.level == 0) {
      EXPECT_TRUE(records.empty());
      auto invalid = logs.FindText(std::string("Invalid event severity: ") + c.severity);
      // Stops the test here when the line is absent, because the next check dereferences the
      // result.
      ASSERT_TRUE(invalid);
      EXPECT_EQ(invalid->level, log_level::kInfo);
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, c.level);
      EXPECT_EQ(records[0].component, "kova-monitoring");
      EXPECT_EQ(records[0].entid, kEntityText);
      EXPECT_EQ(records[0].tag, std::string("eventState:On, eventFeatureName:links, eventSev:") + c.severity +
                                    ", eventType:link_down");
      EXPECT_EQ(records[0].text, "text");
    }
  }
}

TEST(EventLoggerTest, RecordsFollowTheLoggerLevelOnly) {
  EventLogger logger;
  // Two thresholds are set apart on purpose: the library's own lines are cut at error, while the
  // logger that carries the event records is captured down to warning.
  kova::testing::ScopedLogLevel library(library_log_level, log_level::kError);
  {
    kova::testing::LogCapture logs(log_level::kWarning);
    // The text holds printf conversions and has to come out unchanged. Used as a format string,
    // "%s" and "%d" would read arguments that were not passed.
    EXPECT_TRUE(logger.OutputEventReport("warning", "100% sure %s %d", Event(Definition("", ""), false, "")));
    // The result is still true: it tells that the severity was known, not that a record got
    // through the threshold.
    EXPECT_TRUE(logger.OutputEventReport("info", "too low", Event(Definition("", ""), false, "")));  // above 3
    auto records = Records(logs);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log_level::kWarning);
    EXPECT_EQ(records[0].text, "100% sure %s %d");
    EXPECT_EQ(records[0].tag, "eventState:Off, eventFeatureName:links, eventSev:warning, eventType:link_down");
    EXPECT_FALSE(logs.FindText("Event logger is invoked."));  // the library's own threshold applies there
  }
}

// One row of the rendering table. The status picks the template, raise for true and clear for
// false, and the context is the JSON text whose members fill the {name} placeholders.
struct RenderCase {
  const char* name;
  std::string raise;
  std::string clear;
  bool status;
  std::string context;
  // What Report must return. In the table it is false in the same rows that expect no record.
  bool result;
  const char* text;     // the record's text; null: no record
  const char* message;  // another message expected (null: none)
};

TEST(SyslogReporterTest, Rendering) {
  // Members are applied one after another in context order, each over the whole text so far. With
  // a = "{b}" and b = "x", "<{a}>" becomes "<{b}>" and then "<x>". With a = "x" and b = "{a}", the
  // pass for a finds nothing, the pass for b yields "<{a}>", and the leftover placeholder makes
  // the report fail.
  const std::vector<RenderCase> cases = {
      {"raise uses description", "Link {port} down, {port}!", "Link {port} up", true,
       "{\"port\": \"eth0\", \"speed\": 100, \"up\": true}", true, "Link eth0 down, eth0!", nullptr},
      {"clear uses description_on_clear", "Link {port} down", "Link {port} up at {speed} {up}", false,
       "{\"port\": \"eth0\", \"speed\": 100, \"up\": true}", true, "Link eth0 up at 100 true", nullptr},
      {"text inserted for one member is seen by the next", "<{a}>", "", true, "{\"a\": \"{b}\", \"b\": \"x\"}", true,
       "<x>", nullptr},
      {"but not by the members before it", "<{b}>", "", true, "{\"a\": \"x\", \"b\": \"{a}\"}", false, nullptr,
       "Error message: <{a}>"},
      {"an object member gives the empty text", "[{o}]", "", true, "{\"o\": {\"k\": 1}}", true, "[]", nullptr},
      {"entity_id from the uuid", "on {entity_id}", "", true, "{\"port\": 1}", true,
       "on 10111213-1415-1617-1819-1a1b1c1d1e1f", "feature_context does not have entity_id {\"port\": 1}"},
      {"entity_id from the context", "on {entity_id}", "", true, "{\"entity_id\": \"vm-7\"}", true, "on vm-7",
       nullptr},
      {"a placeholder nobody fills", "Link {port} on {host}", "", true, "{\"port\": \"eth0\"}", false, nullptr,
       "Error message: Link eth0 on {host}"},
      {"line breaks become blanks", "two\nlines\n", "", true, "", true, "two lines ", nullptr},
      {"a context that is not JSON", "no braces", "", true, "port=1", false, nullptr,
       "Error: context: port=1, message: no braces"},
      {"no braces, empty context", "plain text 50%", "", true, "", true, "plain text 50%", nullptr},
      {"an opening brace alone", "odd { text", "", true, "", true, "odd { text", nullptr},
      // JSON escapes decode to control bytes; none may reach the record (a "\n" would forge a line).
      {"control bytes in context values become blanks", "vm {name} on {entity_id}", "", true,
       R"({"name": "a\nb\rc\u001bd\te", "entity_id": "x\ny"})", true, "vm a b c d e on x y", nullptr},
  };
  EventLogger logger;
  SyslogReporter reporter(logger);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kova::testing::LogCapture logs;
    auto event = Event(Definition(c.raise, c.clear), c.status, c.context);
    EXPECT_EQ(reporter.Report(event), c.result);
    auto records = Records(logs);
    if (c.text) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].text, c.text);
      EXPECT_EQ(records[0].level, log_level::kError);
      EXPECT_EQ(records[0].entid, kEntityText);
    } else {
      EXPECT_TRUE(records.empty());
    }
    // Checked apart from the record, since a row can expect both: filling entity_id from the uuid
    // succeeds and also logs that the context lacked it.
    if (c.message) {
      EXPECT_TRUE(logs.FindText(c.message)) << c.message;
    }
    // This check is tied to the row by its name, so renaming that row would switch the check off
    // without a failure.
    if (std::string(c.name) == "entity_id from the context") {
      EXPECT_FALSE(logs.FindText("feature_context does not have entity_id"));
    }
  }
  {
    // A context that is not JSON logs its warning too.
    kova::testing::LogCapture logs;
    // The template "x" has no placeholder to leave unfilled, so the false result can come only
    // from the context.
    auto event = Event(Definition("x", "y"), true, "{");
    EXPECT_FALSE(reporter.Report(event));
    auto warning = logs.FindText("Unable to serialize feature context");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, log_level::kWarning);
  }
  {
    // An unknown severity: rendered, but no record and false.
    kova::testing::LogCapture logs;
    // Rendering "x" succeeds here. The failure comes from the event logger, whose refusal of the
    // severity Report has to pass on.
    auto event = Event(Definition("x", "y", "major"), true, "");
    EXPECT_FALSE(reporter.Report(event));
    EXPECT_TRUE(Records(logs).empty());
    EXPECT_TRUE(logs.FindText("Invalid event severity: major"));
  }
}

TEST(SyslogReporterTest, ReplaceAllIsOnePassLeftToRight) {
  // The pairs at positions 0 and 2 are replaced once each, giving "aa". Scanning the result again
  // would shrink it further to "a".
  std::string text = "aaaa";
  ReplaceAll(text, "aa", "a");
  EXPECT_EQ(text, "aa");
  // The replacement contains the search text, so the scan must go on behind what it inserted.
  // Starting again inside it would never end.
  text = "{x}{x}";
  ReplaceAll(text, "{x}", "{x}{x}");
  EXPECT_EQ(text, "{x}{x}{x}{x}");
  // An undefined key needs an opening brace with a closing one somewhere after it. The same two
  // braces in the opposite order do not count.
  EXPECT_TRUE(SyslogReporter::AnyUndefinedKey("a { b } c"));
  EXPECT_FALSE(SyslogReporter::AnyUndefinedKey("a } b { c"));
}

}  // namespace
}  // namespace monitoring
}  // namespace kova
