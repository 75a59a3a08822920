// Event definitions: the catalogue entry format read through the configuration manager, the
// JSON text of a definition checked by an independent JSON parser, and compare.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "common/timer.h"
#include "monitoring/config.h"
#include "monitoring/config_mgr.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/monitoring/catalogue_files.h"
#include "testing/monitoring/recording_event_source.h"
#include "testing/temp_dir.h"

namespace kova {
namespace monitoring {
namespace {

namespace pt = boost::property_tree;
using kova::testing::CatalogueEntry;

// write_json puts every value in quotes and, in pretty form, one blank after the colon, as in
// "sample_size": "5". The Edit calls below search for exactly that spelling.
std::string JsonText(const pt::ptree& tree) {
  std::ostringstream out;
  pt::write_json(out, tree, true);
  return out.str();
}

// Replaces the first occurrence of `from` (which must be there) by `to`.
std::string Edit(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  // A failed EXPECT does not leave the function, so the next line must test `at` again: replace at
  // npos would throw std::out_of_range and hide the clearer message.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One row of the catalogue table. `file` is a function, so its text is built when the row runs,
// inside the loop's trace. `keys` must be in sorted order because they are compared with the keys
// of a std::map, and `check` may be null when the keys say enough.
struct CatalogueCase {
  const char* name;
  std::function<std::string()> file;  // the catalogue text
  bool init_result;
  std::vector<std::string> keys;  // the table afterwards
  std::function<void(const std::map<std::string, boost::shared_ptr<Config>>&)> check;
};

class CatalogueTest : public kova::testing::TempDirTest {};

// Each row writes its own events.json, runs Init on a new manager, and compares the result, the
// keys left in the table and the warning. Rows that fail a file also pin down that entries read
// before the bad one stay in the table.
TEST_F(CatalogueTest, FilesLoadAsTheFormatSays) {
  // The sound entry goes first and the one under test second, so a table of just "first" shows
  // that loading stopped at the second without dropping what was already read.
  auto two = [](pt::ptree second) {
    pt::ptree root;
    root.push_back({"first", CatalogueEntry(7, 1)});
    root.push_back({"second", second});
    return root;
  };
  // Starts from a complete entry and overwrites one value, so a failed load can be put down to
  // that value alone.
  auto with = [](const std::string& key, const std::string& value) {
    pt::ptree e = CatalogueEntry(7, 2);
    e.put(key, value);
    return e;
  };
  // The counterpart for a required key: the entry is complete except for the one erased.
  auto without = [](const std::string& key) {
    pt::ptree e = CatalogueEntry(7, 2);
    e.erase(key);
    return e;
  };

  const std::vector<CatalogueCase> cases = {
      {"other features are skipped unread",
       [&] {
         // This entry belongs to feature 9, lacks most keys, and carries a type id that is no
         // number and a sample_size of 300. The file still has to load for feature 7, so the
         // feature must be compared before the other members are converted.
         pt::ptree half;
         half.put("feature_id", 9);
         half.put("event_type_id", "not a number");
         half.put("sample_size", 300);
         pt::ptree root;
         root.push_back({"theirs", half});
         root.push_back({"ours", CatalogueEntry(7, 4)});
         // A complete entry of feature 8 placed after ours shows that a sound definition is also
         // left out when the feature differs.
         pt::ptree no_feature_other = CatalogueEntry(8, 5);
         root.push_back({"also theirs", no_feature_other});
         return JsonText(root);
       },
       true,
       {"ours"},
       [](const std::map<std::string, boost::shared_ptr<Config>>& t) {
         const Config& c = *t.at("ours");
         EXPECT_EQ(c.feature_id, 7);
         EXPECT_EQ(c.source_id, "src-1");
         EXPECT_EQ(c.config_key, "ours");
         EXPECT_EQ(c.event_type_id, 4);
         EXPECT_EQ(c.sample_size, 5);
         EXPECT_EQ(c.sensitivity, 60);
         EXPECT_EQ(c.severity, "warning");
         // The three optional members are absent from the entry and must read as unset, not as
         // zero or empty text.
         EXPECT_FALSE(c.threshold);
         EXPECT_FALSE(c.threshold_floating_point);
         EXPECT_FALSE(c.interrupt_delta_log_level);
       }},
      {"sample_size 300 fails the file", [&] { return JsonText(two(with("sample_size", "300"))); }, false, {"first"},
       nullptr},
      {"sample_size 256 fails the file", [&] { return JsonText(two(with("sample_size", "256"))); }, false, {"first"},
       nullptr},
      {"a missing required key fails the file", [&] { return JsonText(two(without("severity"))); }, false, {"first"},
       nullptr},
      {"boolean yes fails the file", [&] { return JsonText(two(with("is_disabled", "yes"))); }, false, {"first"},
       nullptr},
      {"a file that is not JSON fails", [] { return std::string("{\"first\": {"); }, false, {}, nullptr},
      {"1 and 0, trailing blanks and JSON numbers convert",
       [&] {
         // One entry gathers the accepted spellings: "0" and "1" for booleans, blanks after a
         // number, and further down JSON values without quotes.
         pt::ptree e = CatalogueEntry(7, 3);
         e.put("is_poll_based", "0");
         e.put("cluster_event", "1");
         e.put("sensitivity", "33  ");
         e.put("interrupt_delta_log_level", "info");
         e.put("threshold", "75");
         pt::ptree root;
         root.push_back({"n", e});
         // A property tree holds text and write_json quotes it, so real JSON numbers and booleans
         // have to be edited into the finished text. Edit changes the first match, which is the
         // right one because the file has a single entry.
         std::string text = JsonText(root);
         text = Edit(text, "\"sample_size\": \"5\"", "\"sample_size\": 7");
         text = Edit(text, "\"event_type_id\": \"3\"", "\"event_type_id\": 12");
         text = Edit(text, "\"suppress_alarm\": \"false\"", "\"suppress_alarm\": true");
         text = Edit(text, "\"feature_id\": \"7\"", "\"feature_id\": 7");
         return text;
       },
       true,
       {"n"},
       [](const std::map<std::string, boost::shared_ptr<Config>>& t) {
         const Config& c = *t.at("n");
         EXPECT_FALSE(c.is_poll_based);
         EXPECT_TRUE(c.cluster_event);
         EXPECT_EQ(c.sensitivity, 33);
         EXPECT_EQ(c.sample_size, 7);
         EXPECT_EQ(c.event_type_id, 12);
         EXPECT_TRUE(c.suppress_alarm);
         ASSERT_TRUE(c.interrupt_delta_log_level);
         EXPECT_EQ(*c.interrupt_delta_log_level, "info");
         ASSERT_TRUE(c.threshold);
         EXPECT_EQ(*c.threshold, 75);
       }},
      {"a non-numeric threshold is unset, an object as text is empty",
       [&] {
         // "high" leaves the optional threshold unset and the file still loads, unlike a bad value
         // in a required number such as sample_size, which fails it.
         pt::ptree e = CatalogueEntry(7, 3);
         e.put("threshold", "high");
         pt::ptree object;
         object.put("a", "b");
         // An object node has children but no text of its own, so a description given as an object
         // reads as "".
         e.put_child("description", object);
         pt::ptree root;
         // push_back takes "a.b" as one key. A put with that name would treat the dot as a path
         // separator and build "b" inside "a".
         root.push_back({"a.b", e});
         return JsonText(root);
       },
       true,
       {"a.b"},
       [](const std::map<std::string, boost::shared_ptr<Config>>& t) {
         const Config& c = *t.at("a.b");
         EXPECT_FALSE(c.threshold);
         EXPECT_EQ(c.description, "");
         EXPECT_EQ(c.description_on_clear, "Link {port} up");
       }},
  };

  // The manager's source is shared by the rows, which call Init but never Start, so no timer
  // callback is needed here.
  kova::NoopTimerFactory timers;
  kova::testing::RecordingEventSource source(timers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File("events.json");
    kova::testing::WriteTextFile(path, c.file());
    // The capture has to exist before Init runs, or the warning looked for below would be missed.
    kova::testing::LogCapture logs;
    // The customisation path names a file that is never written, so the table shows the
    // catalogue's values alone.
    ConfigMgr mgr(7, "src-1", source, 10000, path, File("missing-customizations.json"));
    EXPECT_EQ(mgr.Init(), c.init_result);
    // Collecting into a map by config_key makes the comparison independent of the order in which
    // GetAllConfigs returns the definitions.
    std::map<std::string, boost::shared_ptr<Config>> table;
    for (const auto& config : mgr.GetAllConfigs()) table[config->config_key] = config;
    std::vector<std::string> keys;
    for (const auto& entry : table) keys.push_back(entry.first);
    EXPECT_EQ(keys, c.keys);
    const std::string warning = "Error processing event config from file: " + path + ". ";
    auto found = logs.FindText(warning);
    // The warning must appear exactly when Init returns false, so a silent failure and a warning
    // on a good file both fail the row.
    EXPECT_EQ(found.has_value(), !c.init_result);
    if (found) {
      EXPECT_EQ(found->level, log_level::kWarning);
    }
    if (c.check) c.check(table);
  }
  // Checked once after the loop, this covers every row: loading at Init, whether it succeeds or
  // fails, reports no run-time update to the source.
  EXPECT_TRUE(source.Updates().empty());
}

// Builds a definition straight from a catalogue entry, without a manager or a file. It is the
// common starting point that the tests below copy and change.
boost::shared_ptr<Config> Definition(const std::string& key) {
  pt::ptree entry = CatalogueEntry(7, 3);
  return ConfigFromCatalogue(key, entry, 7, "src-1");
}

// What an independent JSON parser makes of a definition's text: (type, key, value) of every
// member under the one top-level member, in order.
struct ParsedJson {
  // Stays 0 when Python cannot be started or prints nothing, so a caller that expects 1 fails
  // instead of passing on an empty result.
  int top_members = 0;
  std::string top_key;
  std::vector<std::string> lines;  // "<type> <key>=<value>"
};

// Writes the text to a file, feeds it to a Python script and reads back its lines: first the
// number of top-level members, then the first key, then one line per inner member. A value
// containing a newline would be split over two entries of `lines`.
ParsedJson ParseWithPython(const std::string& text, const std::string& dir) {
  const std::string path = dir + "/definition.json";
  kova::testing::WriteTextFile(path, text);
  // object_pairs_hook returns the pairs as a list, so the order of members and any duplicate keys
  // survive, which a dict would lose. Joining mv with + raises an error for a value that is not a
  // string, so a bare number or boolean ends the script with a nonzero status.
  const std::string command =
      "/usr/bin/python3 -c 'import json,sys\n"
      "d = json.load(sys.stdin, object_pairs_hook=lambda p: p)\n"
      "print(len(d))\n"
      "k, v = d[0]\n"
      "print(k)\n"
      "for mk, mv in v: print(type(mv).__name__ + \" \" + mk + \"=\" + mv)\n' < " +
      path;
  ParsedJson parsed;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return parsed;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // The pipe is read to its end before pclose, which waits for the script: closing early could
  // break its output. The status is nonzero when the text was not valid JSON or a value was not a
  // string.
  EXPECT_EQ(::pclose(pipe), 0) << out;
  std::istringstream lines(out);
  std::string line;
  if (std::getline(lines, line)) parsed.top_members = std::stoi(line);
  std::getline(lines, parsed.top_key);
  while (std::getline(lines, line)) parsed.lines.push_back(line);
  return parsed;
}

class ToJsonTest : public kova::testing::TempDirTest {};

// Fixes the member order, the names and the string type of every value. The list below is written
// out by hand, so a member added, moved or renamed in ToJsonString has to be changed here too.
TEST_F(ToJsonTest, MembersInOrderAllStrings) {
  const std::vector<std::string> base = {
      "str feature_id=7",
      "str cluster_event=false",
      "str description=Link {port} down",
      "str description_on_clear=Link {port} up",
      "str disallow_snmp_trap=false",
      "str entity_resource_type=port",
      "str event_true_snmp_oid=1.3.6.1.4.1.9999.1",
      "str event_false_snmp_oid=1.3.6.1.4.1.9999.2",
      "str event_id=EV3",
      "str event_type=link_down",
      "str event_type_id=3",
      "str feature_name=links",
      "str is_disabled=false",
      "str is_poll_based=true",
      "str is_threshold_fixed=false",
      "str min_sampling_interval=10",
      "str recommended_action=check the cable",
      "str sample_size=5",
      "str sampling_interval=30",
      "str sensitivity=60",
      "str severity=warning",
      "str suppress_alarm=false",
      "str suppress_clear_oid=false",
      "str suppress_snmp_trap=false",
  };

  // Without the optional three: 24 members.
  auto plain = Definition("a.b");
  ParsedJson p = ParseWithPython(plain->ToJsonString(), dir());
  EXPECT_EQ(p.top_members, 1);
  // The key with a dot must come out as one member name and not as nested objects.
  EXPECT_EQ(p.top_key, "a.b");
  EXPECT_EQ(p.lines, base);

  // With them: 27, in their places.
  Config full(*plain);
  full.config_key = "link_down";
  full.interrupt_delta_log_level = std::string("info");
  full.threshold = 75;
  full.threshold_floating_point = 0.5;
  std::vector<std::string> expected = base;
  // Index 12 places the member after feature_name (index 11) and before is_disabled. The two
  // thresholds go at the end, and their values begin with a blank, which is part of the expected
  // text.
  expected.insert(expected.begin() + 12, "str interrupt_delta_log_level=info");
  expected.push_back("str threshold= 75");
  expected.push_back("str threshold_floating_point= 0.5");
  const std::string text = full.ToJsonString();
  p = ParseWithPython(text, dir());
  EXPECT_EQ(p.top_key, "link_down");
  EXPECT_EQ(p.lines.size(), 27u);
  EXPECT_EQ(p.lines, expected);
  // This looks at the raw text because parsing drops the layout: four blanks of indentation per
  // level, and the number 7 in quotes. Position 0 means that nothing precedes the opening brace.
  EXPECT_EQ(text.find("{\n    \"link_down\": {\n        \"feature_id\": \"7\",\n"), 0u) << text;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // source_id is a field of Config but is not written to the JSON text.
  EXPECT_EQ(text.find("source_id"), std::string::npos);

  // Six significant digits, as a stream prints a double by default.
  full.threshold_floating_point = 1.0 / 3.0;
  // A negative threshold keeps the leading blank before its sign. With all three optional members
  // present the thresholds are the last two of 27, at indexes 25 and 26.
  full.threshold = -2;
  p = ParseWithPython(full.ToJsonString(), dir());
  ASSERT_EQ(p.lines.size(), 27u);
  EXPECT_EQ(p.lines[25], "str threshold= -2");
  EXPECT_EQ(p.lines[26], "str threshold_floating_point= 0.333333");
}

// Separates the fields that make two definitions differ from those that merely describe or route
// the event. A field added to compare needs a row here with `equal` false.
TEST(ConfigCompareTest, OnlyTheJudgingFieldsCount) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    bool equal;
  };
  // Each row changes a copy of the same definition. The threshold row sets 0 against no value and
  // expects a difference, so an unset threshold must not be treated as zero.
  const std::vector<Case> cases = {
      {"description", [](Config& c) { c.description = "other"; }, true},
      {"an OID", [](Config& c) { c.event_true_snmp_oid = "1.2"; }, true},
      {"is_poll_based", [](Config& c) { c.is_poll_based = !c.is_poll_based; }, true},
      {"suppress_clear_oid", [](Config& c) { c.suppress_clear_oid = true; }, true},
      {"cluster_event and texts", [](Config& c) { c.cluster_event = true; c.feature_name = "x"; c.source_id = "y"; },
       true},
      {"threshold set against unset", [](Config& c) { c.threshold = 0; }, false},
      {"is_disabled", [](Config& c) { c.is_disabled = true; }, false},
      {"sample_size", [](Config& c) { c.sample_size = 6; }, false},
      {"sampling_interval", [](Config& c) { c.sampling_interval = 31; }, false},
      {"sensitivity", [](Config& c) { c.sensitivity = 61; }, false},
      {"suppress_alarm", [](Config& c) { c.suppress_alarm = true; }, false},
      {"suppress_snmp_trap", [](Config& c) { c.suppress_snmp_trap = true; }, false},
      {"event_type_id", [](Config& c) { c.event_type_id = 4; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are made anew for each row, so a change from one row cannot leak into the next.
    auto a = Definition("k");
    Config b(*a);
    c.change(b);
    EXPECT_EQ(a->compare(b), c.equal);
    // The operators are checked next to compare so that the three cannot drift apart.
    EXPECT_EQ(*a == b, c.equal);
    EXPECT_EQ(*a != b, !c.equal);
  }
  // Here both thresholds are set, so the values decide: 0.5 against 0.25 differs, and 0.5 against
  // 0.5 is equal again.
  auto half = Definition("k");
  half->threshold_floating_point = 0.5;
  Config quarter(*half);
  quarter.threshold_floating_point = 0.25;
  EXPECT_FALSE(*half == quarter);
  quarter.threshold_floating_point = 0.5;
  EXPECT_TRUE(*half == quarter);
}

// shared_from_this relies on a weak link stored in the object. Copying a Config must not carry
// that link over, or the copy would hand out pointers to the original; the new shared_ptr gives
// the copy its own link.
TEST(ConfigCopyTest, TheCopyHasItsOwnSelfLink) {
  auto original = Definition("k");
  original->threshold_floating_point = 2.5;
  boost::shared_ptr<Config> copy(new Config(*original));
  EXPECT_EQ(copy->shared_from_this(), copy);
  EXPECT_EQ(original->shared_from_this(), original);
  // The rest of the content must still be copied, the optional threshold included.
  EXPECT_EQ(copy->ToJsonString(), original->ToJsonString());
}

// Wraps the text in a tree with one member, so the tests below reach the conversion without a
// catalogue file.
boost::optional<double> ReadThreshold(const std::string& text) {
  pt::ptree entry;
  entry.put("threshold_floating_point", text);
  return ReadOptionalDouble(entry, "threshold_floating_point");
}

// Only finite decimal numbers make a threshold; the property tree refuses the rest as well.
TEST(ReadOptionalDoubleTest, FiniteDecimalNumbersOnly) {
  // The refused rows include forms that strtod would accept in whole or in part: "nan", "inf",
  // hexadecimal "0x1p3", and "1.5x" with its tail. "1e999" is well formed but too large for a
  // double, while "1e300" still fits. `value` is not looked at when `set` is false.
  const struct {
    const char* text;
    bool set;
    double value;
  } cases[] = {{"2.9", true, 2.9},     {"-2.9", true, -2.9}, {" 1.5 ", true, 1.5}, {"1e300", true, 1e300},
               {"-0", true, 0.0},      {"7", true, 7.0},     {"nan", false, 0},    {" nan ", false, 0},
               {"-nan", false, 0},     {"inf", false, 0},    {"-infinity", false, 0}, {"0x1p3", false, 0},
               {"1e999", false, 0},    {"-1e999", false, 0}, {"1,5", false, 0},    {"1.5x", false, 0},
               {"", false, 0},         {"abc", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = ReadThreshold(c.text);
    // ASSERT leaves the test here on a mismatch, so *value below is never read from an empty
    // optional.
    ASSERT_EQ(static_cast<bool>(value), c.set);
    if (c.set) {
      EXPECT_EQ(*value, c.value);
    }
  }
  // A missing member gives an unset result just as unreadable text does.
  pt::ptree none;
  EXPECT_FALSE(ReadOptionalDouble(none, "threshold_floating_point"));
}

// A host that sets a locale with a decimal comma reads the same thresholds. The locale is made
// here when none is installed (localedef writes it under a private LOCPATH); the child keeps the
// changed locale away from the other tests.
TEST(ReadOptionalDoubleTest, TheHostsLocaleDoesNotMatter) {
  kova::testing::TempDir locales;
  // The child reports through its exit status: 77 for no usable locale, 2 when "1.5" is not read
  // as 1.5, 3 when "1,5" is accepted, and 0 when the checks pass. setlocale affects the whole
  // process, hence the separate one.
  auto result = kova::testing::RunInChild([&] {
    const char* const names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"};
    const char* chosen = nullptr;
    for (const char* name : names) {
      // setlocale returns null and changes nothing for a locale that is not installed, so the
      // first name that works is already in force when the loop ends.
      if (setlocale(LC_ALL, name)) {
        chosen = name;
        break;
      }
    }
    if (!chosen) {
      const std::string make = "localedef -i de_DE -f UTF-8 " + locales.path() + "/de_DE.UTF-8 >/dev/null 2>&1";
      if (std::system(make.c_str()) != 0) std::_Exit(77);
      // LOCPATH has to be set before the next setlocale call, because that call is what searches
      // the private directory.
      setenv("LOCPATH", locales.path().c_str(), 1);
      if (!setlocale(LC_ALL, "de_DE.UTF-8")) std::_Exit(77);
    }
    // Confirms that the comma is really in force; with a decimal point the two reads below would
    // pass without proving anything.
    if (std::localeconv()->decimal_point[0] != ',') std::_Exit(77);
    // A conversion that followed the locale would stop "1.5" at the point and take "1,5" as one
    // and a half, so the two reads together catch it.
    auto point = ReadThreshold("1.5");
    auto comma = ReadThreshold("1,5");
    if (!point || *point != 1.5) std::_Exit(2);
    if (comma) std::_Exit(3);
  });
  // The skip is tested first, since status 77 would otherwise count as a failure on a host that
  // merely lacks such a locale.
  if (result.ExitedWith(77)) GTEST_SKIP() << "no locale with a decimal comma";
  EXPECT_TRUE(result.ExitedWith(0)) << "exit " << result.exit_code << " " << result.output;
}

}  // namespace
}  // namespace monitoring
}  // namespace kova
