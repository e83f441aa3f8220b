#include "unittest/pattern.hpp"

#include <algorithm>
#include <regex>
#include <vector>

namespace unittest {

struct Pattern::Compiled {
  std::regex Regex;
};

namespace {

// Limits that keep std::regex on a small stack and in polynomial time. libstdc++ compiles a
// pattern by recursive descent, so its stack grows with the nesting of groups, and follows
// the automaton's empty transitions recursively, so its stack grows with the automaton's
// size, which a counted repetition multiplies. Case-name patterns stay far inside both.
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

}  // namespace

std::variant<Pattern, std::string> Pattern::Compile(std::string_view text) {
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
  std::string owned(text);
  try {
    // Compiled from the string's own storage, not from `text`: libstdc++'s scanner reads the
    // character after a final '(' without checking for the end, and a std::string always
    // holds a NUL there.
    auto compiled = std::make_shared<const Compiled>(Compiled{std::regex(owned, flags)});
    return Pattern(std::move(owned), std::move(compiled));
  } catch (const std::regex_error& e) {
    return std::string("invalid regular expression: ") + e.what();
  }
}

bool Pattern::Matches(std::string_view name) const {
  try {
    return std::regex_search(name.begin(), name.end(), compiled_->Regex);
  } catch (const std::regex_error& e) {
    throw PatternMatchError(e.what());
  }
}

}  // namespace unittest
