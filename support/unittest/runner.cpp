#include "unittest/runner.hpp"

#include <cxxabi.h>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <numeric>
#include <typeinfo>
#include <vector>

#include "prng/generator.hpp"
#include "unittest/report.hpp"

namespace unittest {
namespace {

std::string& ComponentPathSlot() {
  static std::string path;
  return path;
}

std::string Demangle(const char* name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// Names the exception being handled: its type and, for a std::exception, what() says.
std::string DescribeCurrentException() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string text = "case threw an exception of type ";
  text += type != nullptr ? Demangle(type->name()) : std::string("unknown");
  try {
    throw;
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the type alone names it
  }
  return text;
}

bool Matches(const Pattern& pattern, std::string_view name) {
  return std::regex_search(name.begin(), name.end(), pattern.Regex);
}

}  // namespace

bool RecordComponentPath(std::string_view path) {
  std::string& slot = ComponentPathSlot();
  if (!slot.empty()) {
    return false;
  }
  slot = path;
  return true;
}

std::string_view RecordedComponentPath() { return ComponentPathSlot(); }

Setup DefaultSetup() { return Setup{&std::cout, &std::cerr, std::string(RecordedComponentPath())}; }

Runner MainStart(Tables tables) { return {tables, DefaultSetup()}; }

int Runner::Run(int argc, const char* const* argv) {
  const std::string_view program = argc > 0 && argv[0] != nullptr ? BaseName(argv[0]) : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return Run(program, args);
}

int Runner::Run(std::string_view program, std::span<const std::string_view> args) {
  std::ostream& err = *setup_.Err;
  auto parsed = ParseCommandLine(args);
  if (auto* error = std::get_if<UsageError>(&parsed)) {
    err << program << ": " << error->Message << "\n" << Usage(program, setup_.ComponentPath);
    return kExitUsageError;
  }
  const Config& config = std::get<Config>(parsed);
  if (config.Help) {
    *setup_.Out << Usage(program, setup_.ComponentPath) << std::flush;
    return kExitPassed;
  }
  if (!tables_.Benchmarks.empty() || !tables_.FuzzTargets.empty() || !tables_.Examples.empty()) {
    err << program
        << ": this runner runs check cases only; benchmarks, fuzz targets and "
           "examples are not supported\n";
    return kExitUsageError;
  }
  try {
    if (config.List) {
      for (const CaseEntry& entry : tables_.Cases) {
        if (Matches(*config.List, entry.Name)) {
          *setup_.Out << entry.Name << '\n';
        }
      }
      *setup_.Out << std::flush;
      return kExitPassed;
    }
    return RunCases(config);
  } catch (const std::regex_error& e) {
    // A pattern that compiled can still fail on a name (too complex to match).
    err << program << ": a case-name pattern could not be matched: " << e.what() << "\n";
    return kExitUsageError;
  }
}

int Runner::RunCases(const Config& config) {
  std::vector<const CaseEntry*> selected;
  for (const CaseEntry& entry : tables_.Cases) {
    if ((!config.Run || Matches(*config.Run, entry.Name)) &&
        !(config.Skip && Matches(*config.Skip, entry.Name))) {
      selected.push_back(&entry);
    }
  }
  Reporter reporter(*setup_.Out, config.Verbose);
  if (config.ShuffleMode != Shuffle::kOff) {
    const std::int64_t seed =
        config.ShuffleMode == Shuffle::kSeeded
            ? config.ShuffleSeed
            : static_cast<std::int64_t>(
                  std::chrono::system_clock::now().time_since_epoch().count());
    reporter.ShuffleSeed(seed);
    prng::Generator rng(static_cast<std::uint64_t>(seed));
    rng.Shuffle(static_cast<std::int64_t>(selected.size()), [&](std::int64_t i, std::int64_t j) {
      std::swap(selected[static_cast<std::size_t>(i)], selected[static_cast<std::size_t>(j)]);
    });
  }

  bool passed = true;
  bool stop = false;  // -failfast after a failure
  std::int64_t casesRun = 0;
  for (std::int64_t round = 0; round < config.Count && !stop; ++round) {
    for (const CaseEntry* entry : selected) {
      CaseHandle handle(entry->Name,
                        [&reporter](const Message& message) { reporter.MessageRecorded(message); });
      reporter.CaseStarted(entry->Name);
      const auto start = std::chrono::steady_clock::now();
      try {
        entry->Func(handle);
      } catch (...) {
        handle.Record(Message{"", 0, DescribeCurrentException()});
      }
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      reporter.CaseFinished(handle, elapsed.count());
      ++casesRun;
      if (handle.Failed()) {
        passed = false;
        if (config.FailFast) {
          stop = true;
          break;
        }
      }
    }
  }
  reporter.RunFinished(passed, casesRun);
  return passed ? kExitPassed : kExitFailed;
}

}  // namespace unittest
