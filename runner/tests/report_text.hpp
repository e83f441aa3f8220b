// Reading the runner's report in tests: the cases it shows starting, and the report with its
// elapsed times replaced, so that it can be compared word for word.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace report_text {

// The names of the cases a verbose report announces ("=== RUN   <name>"), in order.
inline std::vector<std::string> StartedCases(const std::string& report) {
  std::vector<std::string> names;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("=== RUN   ", 0) == 0) {
      names.push_back(line.substr(10));
    }
  }
  return names;
}

// `report` with every elapsed time "(0.00s)" written "(T)".
inline std::string StableTimes(const std::string& report) {
  static const std::regex times(R"(\(\d+\.\d\ds\))");
  return std::regex_replace(report, times, "(T)");
}

}  // namespace report_text
