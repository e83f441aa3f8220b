// Reading a -json report back in the cli tests: each line one object, checked, and the
// events compared field by field.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "cli/process.hpp"
#include "testing/json_reader.hpp"

namespace cli {

// One object of a -json stream: its action, case (empty for none), output, and elapsed
// seconds (negative for none).
struct JsonEvent {
  std::string action, name, output;
  double elapsed = -1;
  std::string seed;  // the seed's digits, for "shuffle"
  bool operator==(const JsonEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const JsonEvent& e) {
  return os << e.action << "/" << e.name << "/" << e.output;
}

// Every line of `out` as a JSON object, checked: valid JSON, one object, "time" in RFC 3339
// (UTC, fractional seconds), "action" a string, "case" and "output" strings where present,
// "elapsed" a number where present. Elapsed times are kept apart (in `elapsed`), so that the
// events compare exactly; their presence stays in the event (0 or -1).
inline std::vector<JsonEvent> JsonEvents(const std::string& out,
                                         std::vector<double>* elapsed = nullptr) {
  static const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z)");
  std::vector<JsonEvent> events;
  for (const std::string& line : Lines(out)) {
    const auto value = json_reader::Parse(line);
    const json_reader::Object* o = value ? value->AsObject() : nullptr;
    if (o == nullptr) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    JsonEvent e;
    const auto string = [&](const char* key, std::string& into, bool required) {
      const auto it = o->find(key);
      if (it == o->end()) {
        EXPECT_FALSE(required) << key << " missing: " << line;
        return;
      }
      const std::string* text = it->second.String();
      EXPECT_NE(text, nullptr) << key << " is not a string: " << line;
      into = text != nullptr ? *text : "";
    };
    std::string time;
    string("time", time, true);
    EXPECT_TRUE(std::regex_match(time, rfc3339)) << line;
    string("action", e.action, true);
    string("case", e.name, false);
    string("output", e.output, false);
    if (const auto it = o->find("elapsed"); it != o->end()) {
      const double* seconds = it->second.Number();
      EXPECT_TRUE(seconds != nullptr && *seconds >= 0) << line;
      e.elapsed = 0;
      if (elapsed != nullptr && seconds != nullptr) {
        elapsed->push_back(*seconds);
      }
    }
    if (const auto it = o->find("seed"); it != o->end()) {
      EXPECT_NE(it->second.Number(), nullptr) << line;
      e.seed = it->second.NumberText;
    }
    events.push_back(e);
  }
  return events;
}

inline JsonEvent RunEvent(const std::string& name) { return {"run", name, "", -1, ""}; }
inline JsonEvent OutputEvent(const std::string& name, const std::string& text) {
  return {"output", name, text, -1, ""};
}
inline JsonEvent PassEvent(const std::string& name) { return {"pass", name, "", 0, ""}; }
inline JsonEvent FailEvent(const std::string& name) { return {"fail", name, "", 0, ""}; }

}  // namespace cli
