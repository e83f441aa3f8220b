#include "unittest/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <vector>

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

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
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

// Limits that keep std::regex on a small stack and in polynomial time. libstdc++ compiles a
// pattern by recursive descent, so its stack grows with the nesting of groups, and follows
// the automaton's empty transitions recursively, so its stack grows with the automaton's
// size, which a counted repetition multiplies. Case-name patterns stay far inside both.
constexpr std::size_t kMaxGroupDepth = 32;
constexpr std::size_t kMaxStates = 4096;
constexpr std::size_t kMaxDigits = 9;         // of a count or a back-reference number
constexpr std::size_t kCap = kMaxStates + 1;  // state counts saturate here, so they never wrap

// Whether the automaton of the ECMAScript pattern `re` stays within the limits above. The
// count is a bound, not a parse: it over-counts where the syntax is unclear (an escape, a
// class and a group each count as at least one state, every quantifier adds the size of
// what it repeats, {m,n} multiplies it by n + 1), and leaves the syntax itself to std::regex.
bool WithinRegexLimits(std::string_view re) {
  const auto add = [](std::size_t a, std::size_t b) { return std::min(a + b, kCap); };
  const auto mul = [](std::size_t a, std::size_t b) {
    return b != 0 && a > kCap / b ? kCap : std::min(a * b, kCap);
  };
  struct Group {
    std::size_t states = 0;  // so far, in this group
    std::size_t last = 0;    // of the last atom, which a quantifier repeats
  };
  std::vector<Group> open(1);
  const auto atom = [&](std::size_t states) {
    open.back().states = add(open.back().states, states);
    open.back().last = states;
  };
  const auto repeat = [&](std::size_t copies) {
    const std::size_t extra = add(mul(open.back().last, copies), 2);
    open.back().states = add(open.back().states, extra);
    open.back().last = extra;
  };
  // libstdc++ reads the number of a count or a back-reference into a long without checking
  // for overflow, so a number longer than kMaxDigits is refused before it gets there.
  bool numberTooLong = false;
  const auto number = [&](std::size_t& i) {
    std::size_t value = 0;
    const std::size_t start = i;
    while (i < re.size() && re[i] >= '0' && re[i] <= '9') {
      value = add(mul(value, 10), static_cast<std::size_t>(re[i] - '0'));
      ++i;
    }
    numberTooLong = numberTooLong || i - start > kMaxDigits;
    return value;
  };
  for (std::size_t i = 0; i < re.size();) {
    switch (re[i]) {
      case '\\':  // an escape; \<digits> is a back-reference
        if (++i < re.size() && re[i] >= '0' && re[i] <= '9') {
          (void)number(i);
        } else {
          ++i;
        }
        atom(1);
        break;
      case '[':  // a class is one state, up to its first unescaped ']'
        for (++i; i < re.size() && re[i] != ']'; i += re[i] == '\\' ? 2 : 1) {
        }
        ++i;
        atom(1);
        break;
      case '(':
        if (open.size() > kMaxGroupDepth) {
          return false;
        }
        open.emplace_back();
        i += i + 1 < re.size() && re[i + 1] == '?' ? 3 : 1;  // (?: (?= (?!
        break;
      case ')':
        ++i;
        if (open.size() > 1) {
          const std::size_t inner = open.back().states;
          open.pop_back();
          atom(add(inner, 2));
        } else {
          atom(1);
        }
        break;
      case '*':
      case '+':
      case '?':
        ++i;
        repeat(1);
        break;
      case '{': {
        std::size_t j = i + 1;
        std::size_t most = number(j);
        if (j < re.size() && re[j] == ',') {
          ++j;
          most = std::max(most, number(j));
        }
        if (j < re.size() && re[j] == '}') {
          i = j + 1;
          repeat(add(most, 1));
        } else {
          ++i;
          atom(1);
        }
        break;
      }
      default:  // a character, '.', an anchor or '|': one state
        ++i;
        atom(1);
        break;
    }
  }
  std::size_t states = 0;
  for (const Group& group : open) {
    states = add(states, group.states);
  }
  return states <= kMaxStates && !numberTooLong;
}

std::optional<std::string> SetPattern(std::optional<Pattern>& slot, std::string_view text) {
  if (!WithinRegexLimits(text)) {
    return "regular expression too complex (at most " + std::to_string(kMaxGroupDepth) +
           " nested groups, about " + std::to_string(kMaxStates) +
           " states once repetitions are expanded, and numbers of " + std::to_string(kMaxDigits) +
           " digits)";
  }
  auto flags = std::regex::ECMAScript;
#if defined(__GLIBCXX__)
  // Matching in polynomial time: libstdc++'s breadth-first matcher instead of backtracking,
  // which is exponential on patterns such as (a*)*b. It has no back-references, and refuses
  // a pattern that uses one (a clean error).
  flags |= std::regex_constants::__polynomial;
#endif
  try {
    Pattern pattern{std::string(text), {}};
    // Compiled from the string's own storage, not from `text`: libstdc++'s scanner reads the
    // character after a final '(' without checking for the end, and a std::string always
    // holds a NUL there.
    pattern.Regex = std::regex(pattern.Text, flags);
    slot = std::move(pattern);
  } catch (const std::regex_error& e) {
    return std::string("invalid regular expression: ") + e.what();
  }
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

constexpr std::array<Option, 9> kOptions{{
    {"run", "", "RE", "run only the cases whose name matches RE (unanchored)",
     [](Config& c, std::string_view v) { return SetPattern(c.Run, v); }},
    {"skip", "", "RE", "do not run the cases whose name matches RE",
     [](Config& c, std::string_view v) { return SetPattern(c.Skip, v); }},
    {"list", "", "RE", "list the cases whose name matches RE, one a line; run none",
     [](Config& c, std::string_view v) { return SetPattern(c.List, v); }},
    {"v", "", "", "verbose: announce every case and report the passing ones too",
     [](Config& c, std::string_view v) {
       bool on = false;
       auto error = SetSwitch(on, v);
       c.Verbose = on ? Verbosity::kVerbose : Verbosity::kPlain;
       return error;
     }},
    {"count", "", "N", "run each selected case N times, N >= 1 (default 1)",
     [](Config& c, std::string_view v) -> std::optional<std::string> {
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
    {"h", "help", "", "print this help and exit",
     [](Config& c, std::string_view v) { return SetSwitch(c.Help, v); }},
}};

const Option* FindOption(std::string_view name) {
  const auto it = std::find_if(kOptions.begin(), kOptions.end(), [name](const Option& o) {
    return o.Name == name || (!o.Alias.empty() && o.Alias == name);
  });
  return it == kOptions.end() ? nullptr : &*it;
}

// The units of a duration, smallest first. A longer name comes before any name it starts
// with, so that "ms" is not read as "m" followed by "s".
struct Unit {
  std::string_view Name;
  std::int64_t Nanos;
};
constexpr std::array<Unit, 6> kUnits{{{"ns", 1},
                                      {"us", 1'000},
                                      {"ms", 1'000'000},
                                      {"s", 1'000'000'000},
                                      {"m", 60'000'000'000},
                                      {"h", 3'600'000'000'000}}};

// `text` in double quotes for an error line, so that the error stays one readable line: a
// quote, a backslash and control characters are escaped (\", \\, \n, \t, \xHH), and a long
// text is cut to its first 60 characters followed by "...".
std::string Quoted(std::string_view text) {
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

}  // namespace

std::variant<Config, UsageError> ParseCommandLine(std::span<const std::string_view> args) {
  Config config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) {
        return UsageError{"unexpected argument " + Quoted(args[i + 1])};
      }
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      return UsageError{"unexpected argument " + Quoted(arg)};
    }
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const Option* option = body.empty() || body[0] == '-' ? nullptr : FindOption(body);
    if (option == nullptr) {
      return UsageError{"unknown option " + Quoted(arg)};
    }
    const std::string shown = "-" + std::string(option->Name);
    if (!value) {
      if (option->ArgName.empty()) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return UsageError{"option " + shown + " needs a value (" + std::string(option->ArgName) +
                          ")"};
      }
    }
    if (auto error = option->Set(config, *value)) {
      return UsageError{"invalid value " + Quoted(*value) + " for option " + shown + ": " + *error};
    }
  }
  return config;
}

std::string Usage(std::string_view program, std::string_view componentPath) {
  std::string out = "Usage: " + std::string(program) + " [options]\n";
  out +=
      "Runs the check cases of " + std::string(componentPath) + " and reports every deviation.\n";
  out += "\nOptions (also as -name=value, --name value or --name=value):\n";
  std::vector<std::string> heads;
  std::size_t widest = 0;
  for (const Option& o : kOptions) {
    std::string head = "  -" + std::string(o.Name);
    if (!o.Alias.empty()) {
      head += ", -" + std::string(o.Alias);
    }
    if (!o.ArgName.empty()) {
      head += " " + std::string(o.ArgName);
    }
    widest = std::max(widest, head.size());
    heads.push_back(std::move(head));
  }
  for (std::size_t k = 0; k < kOptions.size(); ++k) {
    out += heads[k];
    out.append(widest + 2 - heads[k].size(), ' ');
    out += kOptions[k].Help;
    out += '\n';
  }
  out +=
      "\nExit status: 0 when every case that ran passed, 1 when any failed, 2 for a usage "
      "error.\n";
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) {
    return "0";
  }
  const auto unit = std::find_if(kUnits.rbegin(), kUnits.rend(),
                                 [count](const Unit& u) { return count % u.Nanos == 0; });
  return std::to_string(count / unit->Nanos) + std::string(unit->Name);  // 1ns divides all
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  __extension__ using Wide = __int128;  // exact products of int64 values
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  Wide total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    Wide whole = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      whole = std::min<Wide>(whole * 10 + (text[i] - '0'), kMax + 1);
      ++i;
    }
    Wide fraction = 0;
    Wide scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (scale < 1'000'000'000'000'000'000) {  // digits past 10^-18 cannot matter
          fraction = fraction * 10 + (text[i] - '0');
          scale *= 10;
        }
        ++i;
      }
    }
    const bool hasDigits = i > start && !(i == start + 1 && text[start] == '.');
    const auto unit = std::find_if(kUnits.begin(), kUnits.end(), [&](const Unit& u) {
      return text.substr(i, u.Name.size()) == u.Name;
    });
    if (!hasDigits || unit == kUnits.end()) {
      return std::nullopt;
    }
    i += unit->Name.size();
    total += whole * unit->Nanos + fraction * unit->Nanos / scale;
    if (total > kMax) {
      return std::nullopt;
    }
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace unittest
