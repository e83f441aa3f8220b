/*
 * Parses a command line against one table of options and renders the same table as help. Each
 * entry pairs a name, an optional alias and argument name with a setter that validates a value and
 * stores it in a Config. ParseCommandLine finds the entry, takes the value from after '=' or from
 * the next argument, and stops at the first problem with a UsageError that quotes the argument.
 * Usage lists the entries in table order, in two aligned columns.
 */
#include "unittest/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "format/format.hpp"

namespace unittest {
namespace {

// A setter applies one option's value to the config; it returns an error text (which
// names the problem, not the option) or nothing.
using Setter = std::optional<std::string> (*)(Config&, std::string_view value);

struct Option {
  std::string_view Name;
  std::string_view Alias;    // another full name, or empty
  std::string_view ArgName;  // empty for a switch, which takes no next argument
  std::string_view Help;
  Setter Set;
};

// Only a whole argument counts: "12x", " 12" and "+12" are refused, since from_chars accepts no
// trailing text, leading space or plus sign.
std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Whether `text` is a well-formed whole number (an optional '-', then digits) beyond the
// int64 range.
bool IsTooLarge(std::string_view text) {
  // from_chars reports out of range only for a well-formed number, with ptr past all its digits;
  // requiring ptr at the end refuses trailing text.
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc::result_out_of_range && ptr == text.data() + text.size();
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "true" || text == "1") {
    return true;
  }
  if (text == "false" || text == "0") {
    return false;
  }
  return std::nullopt;
}

// On a compile error the slot keeps its previous pattern and the compiler's text is returned.
std::optional<std::string> SetPattern(std::optional<Pattern>& slot, std::string_view text) {
  auto compiled = Pattern::Compile(text);
  if (auto* error = std::get_if<std::string>(&compiled)) {
    return std::move(*error);
  }
  slot = std::move(std::get<Pattern>(compiled));
  return std::nullopt;
}

std::optional<std::string> SetSwitch(bool& slot, std::string_view text) {
  const auto value = ParseBool(text);
  if (!value) {
    return "want true or false";
  }
  slot = *value;
  return std::nullopt;
}

// Usage lists the options in this order.
constexpr std::array<Option, 12> kOptions{{
    {"run", "", "RE", "run only the cases whose name matches RE (unanchored); none: a usage error",
     [](Config& c, std::string_view v) { return SetPattern(c.Run, v); }},
    {"skip", "", "RE", "do not run the cases whose name matches RE; all: a usage error",
     [](Config& c, std::string_view v) { return SetPattern(c.Skip, v); }},
    {"list", "", "RE", "list the cases whose name matches RE, one a line; run none",
     [](Config& c, std::string_view v) { return SetPattern(c.List, v); }},
    {"v", "", "", "verbose: announce every case and report the passing ones too",
     [](Config& c, std::string_view v) {
       bool on = false;
       auto error = SetSwitch(on, v);
       // On an invalid value `on` stays false and Verbose is reset, but the returned error ends
       // parsing anyway.
       c.Report.Verbose = on ? Verbosity::kVerbose : Verbosity::kPlain;
       return error;
     }},
    {"json", "", "", "report as JSON objects, one a line, and nothing else on standard output",
     [](Config& c, std::string_view v) {
       bool on = false;
       auto error = SetSwitch(on, v);
       c.Report.Format = on ? ReportFormat::kJson : ReportFormat::kText;
       return error;
     }},
    {"junit", "", "FILE",
     "also write the report as JUnit XML to FILE, whole, when the run ends (however it ends)",
     [](Config& c, std::string_view v) -> std::optional<std::string> {
       if (v.empty()) {
         return "want a file name";
       }
       c.Junit = std::string(v);
       return std::nullopt;
     }},
    {"count", "", "N", "run the whole selection N times over, N >= 1 (default 1)",
     [](Config& c, std::string_view v) -> std::optional<std::string> {
       // Only a positive overflow is called too large; "-99999999999999999999" falls through and
       // is refused as below 1.
       if (IsTooLarge(v) && v.front() != '-') {
         return format::Format("too large (at most %d)", INT64_MAX);
       }
       const auto n = ParseInt(v);
       if (!n || *n < 1) {
         return "want a whole number from 1 up";
       }
       c.Count = *n;
       return std::nullopt;
     }},
    {"failfast", "", "", "stop after the first failed case",
     [](Config& c, std::string_view v) { return SetSwitch(c.FailFast, v); }},
    {"shuffle", "", "off|on|N",
     "run the cases in random order; on: a new seed, printed first; N: that seed",
     [](Config& c, std::string_view v) -> std::optional<std::string> {
       if (v == "off") {
         c.ShuffleMode = Shuffle::kOff;
       } else if (v == "on") {
         c.ShuffleMode = Shuffle::kOn;
       } else if (const auto seed = ParseInt(v)) {
         c.ShuffleMode = Shuffle::kSeeded;
         c.ShuffleSeed = *seed;
       } else if (IsTooLarge(v)) {
         return format::Format("out of range (from %d to %d)", INT64_MIN, INT64_MAX);
       } else {
         return "want off, on or a whole number";
       }
       return std::nullopt;
     }},
    {"timeout", "", "D", "time limit of the whole run, e.g. 30s, 2m, 1h; 0: none (default 10m)",
     [](Config& c, std::string_view v) -> std::optional<std::string> {
       const auto d = ParseDuration(v);
       if (!d) {
         return "want a duration such as 30s, 2m or 1h, or 0";
       }
       c.Timeout = *d;
       return std::nullopt;
     }},
    {"isolate", "", "",
     "run the cases in a supervised child that captures their output (default); =false: in "
     "this process, where a crash ends the run and what a case writes goes straight to the "
     "runner's standard output and error",
     [](Config& c, std::string_view v) { return SetSwitch(c.Isolate, v); }},
    {"h", "help", "", "print this help and exit",
     [](Config& c, std::string_view v) { return SetSwitch(c.Help, v); }},
}};

// Matches the name or, when there is one, the alias: "help" finds the same entry as "h".
const Option* FindOption(std::string_view name) {
  const auto it = std::find_if(kOptions.begin(), kOptions.end(), [name](const Option& o) {
    return o.Name == name || (!o.Alias.empty() && o.Alias == name);
  });
  return it == kOptions.end() ? nullptr : &*it;
}

}  // namespace

// Shows at most 60 bytes in double quotes, with quotes, backslashes and control bytes escaped and
// "..." before the closing quote when cut; a 70-byte argument shows its first 60.
std::string QuotedArgument(std::string_view text) {
  constexpr std::size_t kShown = 60;
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (byte < 0x20 || byte == 0x7f) {
      out.append("\\x");
      out.push_back(kHex[byte >> 4U]);
      out.push_back(kHex[byte & 0xfU]);
    } else {
      out.push_back(c);
    }
  }
  out.append(text.size() > kShown ? "...\"" : "\"");
  return out;
}

std::variant<Config, UsageError> ParseCommandLine(std::span<const std::string_view> args) {
  Config config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "--" ends the options; anything after it is an unexpected argument.
    if (arg == "--") {
      if (i + 1 < args.size()) {
        return UsageError{"unexpected argument " + QuotedArgument(args[i + 1])};
      }
      break;
    }
    // A bare "-" or an argument without a leading dash is not an option.
    if (arg.size() < 2 || arg[0] != '-') {
      return UsageError{"unexpected argument " + QuotedArgument(arg)};
    }
    // One or two leading dashes are accepted: "-v" and "--v" name the same option.
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    // The value starts after the first '=', so "-run=a=b" gives the pattern "a=b"; "-v=" gives an
    // empty value, which a switch refuses.
    if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    // Three dashes, or nothing after the dashes as in "--=x", name no option.
    const Option* option = body.empty() || body[0] == '-' ? nullptr : FindOption(body);
    if (option == nullptr) {
      return UsageError{"unknown option " + QuotedArgument(arg)};
    }
    // Appended, not "-" + std::string(...): g++ 12 at -O3 warns falsely (-Wrestrict) on that.
    std::string shown = "-";
    // Errors name the option by its main name, so "--help=x" is reported under -h.
    shown += option->Name;
    if (!value) {
      if (option->ArgName.empty()) {
        // A switch never takes the next argument: "-v false" sets -v and then refuses "false" as
        // an unexpected argument.
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken even when it starts with a dash, so "-run -v" runs the cases
        // matching "-v".
        value = args[++i];
      } else {
        return UsageError{"option " + shown + " needs a value (" + std::string(option->ArgName) +
                          ")"};
      }
    }
    // The first invalid value ends parsing, and the partly filled config is dropped.
    if (auto error = option->Set(config, *value)) {
      return UsageError{"invalid value " + QuotedArgument(*value) + " for option " + shown + ": " +
                        *error};
    }
  }
  return config;
}

std::string Usage(std::string_view program, std::string_view componentPath) {
  std::string out = "Usage: " + std::string(program) + " [options]\n";
  out +=
      "Runs the check cases of " + std::string(componentPath) + " and reports every deviation.\n";
  out += "\nOptions (also as -name=value, --name value or --name=value):\n";
  // A first pass builds each heading and finds the widest, so that every help text starts in one
  // column two spaces after it.
  std::vector<std::string> heads;
  std::size_t widest = 0;
  for (const Option& o : kOptions) {
    std::string head = "  -";
    head += o.Name;
    if (!o.Alias.empty()) {
      head += ", -";
      head += o.Alias;
    }
    if (!o.ArgName.empty()) {
      head += ' ';
      head += o.ArgName;
    }
    widest = std::max(widest, head.size());
    heads.push_back(std::move(head));
  }
  for (std::size_t k = 0; k < kOptions.size(); ++k) {
    out += heads[k];
    // With the widest heading "  -shuffle off|on|N", 19 characters long, every help text starts at
    // column 21.
    out.append(widest + 2 - heads[k].size(), ' ');
    out += kOptions[k].Help;
    out += '\n';
  }
  out +=
      "\nExit status: 0 when every case that ran passed, 1 when any failed, 2 for a usage "
      "error (also -run or -skip that leave no case to run) or a report that could not be "
      "written, 128+N when signal N (SIGINT, SIGTERM, SIGHUP) stopped the run.\n";
  return out;
}

}  // namespace unittest
