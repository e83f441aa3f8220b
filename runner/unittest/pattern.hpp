// Case-name patterns: ECMAScript regular expressions, matched unanchored, in time polynomial
// in the pattern and the name (no back-references). A pattern nested more than
// kMaxGroupDepth groups deep, or whose automaton would pass about kMaxStates states once its
// repetitions are expanded, is refused as too complex, so that matching never exhausts the
// stack. The regular-expression engine (and the locale it needs) is used only here, and only
// when a pattern is given.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace unittest {

inline constexpr std::size_t kMaxGroupDepth = 32;
inline constexpr std::size_t kMaxStates = 4096;
inline constexpr std::size_t kMaxDigits = 9;  // of a count or a back-reference number

// Thrown by Pattern::Matches when the engine gives up on a name (too complex to match).
class PatternMatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A compiled pattern. Copies share the compiled form, which is immutable.
class Pattern {
 public:
  // The pattern of `text`, or a one-line text that says why it is refused (too complex, or
  // invalid). Never throws for any text; allocation failure aside.
  [[nodiscard]] static std::variant<Pattern, std::string> Compile(std::string_view text);

  // Whether the pattern matches somewhere in `name`. Throws PatternMatchError when the
  // engine gives up.
  [[nodiscard]] bool Matches(std::string_view name) const;

  // The text it was compiled from.
  [[nodiscard]] const std::string& Text() const { return text_; }

 private:
  struct Compiled;
  Pattern(std::string text, std::shared_ptr<const Compiled> compiled)
      : text_(std::move(text)), compiled_(std::move(compiled)) {}

  std::string text_;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace unittest
