// A small strict JSON reader for tests: reads one JSON text into a tree, and refuses
// anything that RFC 8259 does not allow (so that a test that reads a stream also checks that
// it is valid JSON), strings included: escapes, control characters and UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json_reader {

// Declared ahead so that Object and Array can name it; Value holds them only through shared_ptr,
// which needs no complete type.
struct Value;
using Object = std::map<std::string, Value>;
using Array = std::vector<Value>;

// One parsed node; arrays and objects sit behind shared_ptr, so copying a Value shares its nested
// containers instead of duplicating them.
struct Value {
  // null, boolean, number (its text and value), string, array, object
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>>
      Data;
  // Set only for numbers, to the exact text ReadNumber matched: "1.5e2" keeps that spelling while
  // Data holds 150. Empty for every other kind.
  std::string NumberText;  // a number as written

  // Each accessor gives a pointer into Data, or null when Data holds another kind.
  [[nodiscard]] const std::string* String() const { return std::get_if<std::string>(&Data); }
  [[nodiscard]] const double* Number() const { return std::get_if<double>(&Data); }
  // Null unless Data holds an object; the pointer goes to the shared Object, not a copy.
  [[nodiscard]] const Object* AsObject() const {
    const auto* o = std::get_if<std::shared_ptr<Object>>(&Data);
    return o != nullptr ? o->get() : nullptr;
  }
};

class Reader {
 public:
  // Only a view is kept, so `text` must outlive the Reader. pos_ is never reset, so each Reader
  // reads its text once.
  explicit Reader(std::string_view text) : text_(text) {}

  // The value of the whole text, or empty when it is not exactly one valid JSON value.
  std::optional<Value> Whole() {
    std::optional<Value> v = ReadValue(0);
    SkipSpace();
    // Anything left after the value, as in "1 2", leaves pos_ short of the end and refuses the
    // whole text.
    if (!v || pos_ != text_.size()) {
      return std::nullopt;
    }
    return v;
  }

 private:
  // Only JSON's four whitespace characters are skipped; a form feed, for one, stops here and then
  // fails as a value.
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Advances only on a match. pos_ never passes the end, so substr only shortens and a short tail
  // just fails to match.
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

  // The items of an object or an array after its opening bracket, up to `close`: none, or
  // items read by `readItem` and separated by commas. Whether they were well formed.
  template <typename ReadItem>
  bool ReadItems(char close, ReadItem readItem) {
    // A one-character view of the parameter, valid for this call.
    const std::string_view closing(&close, 1);
    SkipSpace();
    // An empty container such as "[]" is done at once, without calling readItem.
    if (Literal(closing)) {
      return true;
    }
    for (;;) {
      // After a comma an item must follow, so "[1,]" fails: ReadValue meets "]", and for an object
      // ReadString meets "}".
      if (!readItem()) {
        return false;
      }
      SkipSpace();
      if (Literal(closing)) {
        return true;
      }
      // Any other separator, or the end of the text, fails.
      if (!Literal(",")) {
        return false;
      }
    }
  }

  std::optional<Value> ReadValue(int depth) {
    SkipSpace();
    // A value inside more than 64 containers is refused, which bounds the recursion; the outermost
    // value is read at depth 0.
    if (pos_ >= text_.size() || depth > 64) {
      return std::nullopt;
    }
    Value v;
    // Read before any Literal call can move pos_; only the string branch uses it.
    const char c = text_[pos_];
    if (Literal("{")) {
      auto object = std::make_shared<Object>();
      // Each member is a string key, a colon and a value, with whitespace allowed around the
      // colon.
      const bool read = ReadItems('}', [&] {
        SkipSpace();
        auto key = ReadString();
        SkipSpace();
        if (!key || !Literal(":")) {
          return false;
        }
        auto member = ReadValue(depth + 1);
        if (!member || object->count(*key) != 0) {
          return false;  // duplicate keys are refused too
        }
        object->emplace(std::move(*key), std::move(*member));
        return true;
      });
      if (!read) {
        return std::nullopt;
      }
      v.Data = object;
    } else if (Literal("[")) {
      auto array = std::make_shared<Array>();
      const bool read = ReadItems(']', [&] {
        auto element = ReadValue(depth + 1);
        if (!element) {
          return false;
        }
        array->push_back(std::move(*element));
        return true;
      });
      if (!read) {
        return std::nullopt;
      }
      v.Data = array;
    } else if (c == '"') {
      auto s = ReadString();
      if (!s) {
        return std::nullopt;
      }
      v.Data = std::move(*s);
    } else if (Literal("true")) {
      v.Data = true;
    } else if (Literal("false")) {
      v.Data = false;
    } else if (Literal("null")) {
      v.Data = nullptr;
    } else {
      // Everything else must be a number; a stray character fails here.
      auto n = ReadNumber();
      if (!n) {
        return std::nullopt;
      }
      v.NumberText = *n;
      // The text has passed the grammar, so stod reads all of it.
      v.Data = std::stod(*n);
    }
    return v;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  std::optional<std::string> ReadNumber() {
    const std::size_t start = pos_;
    // Consumes a run of digits and returns how many it took.
    const auto digits = [this] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        ++pos_;
      }
      return pos_ - from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
    }
    // A leading zero is taken alone: for "012" this returns "0", and the "12" left over later
    // fails the enclosing read.
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return std::nullopt;
    }
    // A fraction needs a digit after the point, so "1." is refused.
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) {
        return std::nullopt;
      }
    }
    // The exponent's sign is optional but a digit is not: "1e" and "1e+" are refused.
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      }
      if (digits() == 0) {
        return std::nullopt;
      }
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  // Encodes a code point in one to four bytes; for 0xE9 the two-byte branch gives 0xC3 0xA9.
  static void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // Exactly four hex digits of either case. The length is checked first so the loop never reads
  // past the end; "00e9" gives 0xE9.
  std::optional<std::uint32_t> Hex4() {
    if (text_.size() - pos_ < 4) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = text_[pos_++];
      value <<= 4U;
      if (h >= '0' && h <= '9') {
        value |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        value |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        value |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }

  // A string: escapes decoded; raw control characters and ill-formed UTF-8 refused.
  std::optional<std::string> ReadString() {
    if (pos_ >= text_.size() || text_[pos_] != '"') {
      return std::nullopt;
    }
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        ++pos_;
        return out;
      }
      // JSON requires bytes below 0x20 to be escaped, so a raw one is refused.
      if (byte < 0x20) {
        return std::nullopt;
      }
      if (byte == '\\') {
        ++pos_;
        if (pos_ >= text_.size()) {
          return std::nullopt;
        }
        const char e = text_[pos_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            auto cp = Hex4();
            if (!cp) {
              return std::nullopt;
            }
            if (*cp >= 0xd800 && *cp <= 0xdbff) {
              if (!Literal("\\u")) {
                return std::nullopt;
              }
              auto low = Hex4();
              if (!low || *low < 0xdc00 || *low > 0xdfff) {
                return std::nullopt;
              }
              *cp = 0x10000 + ((*cp - 0xd800) << 10U) + (*low - 0xdc00);
            } else if (*cp >= 0xdc00 && *cp <= 0xdfff) {
              // A low surrogate with no high one before it is refused.
              return std::nullopt;
            }
            AppendUtf8(out, *cp);
            break;
          }
          // Any other escape letter, such as \x, is refused.
          default:
            return std::nullopt;
        }
        continue;
      }
      // Raw UTF-8: decode and check one sequence.
      std::size_t length = byte < 0x80    ? 1
                           : byte >= 0xf0 ? 4
                           : byte >= 0xe0 ? 3
                           : byte >= 0xc0 ? 2
                                          : 0;
      // A continuation byte (0x80–0xBF) cannot start a sequence. Leads above 0xF4 would exceed
      // 0x10FFFF, and the whole sequence must fit before the end of the text.
      if (length == 0 || byte > 0xf4 || text_.size() - pos_ < length) {
        return std::nullopt;
      }
      // The lead keeps only its payload bits: the mask is 0x1f for two bytes, 0x0f for three, 0x07
      // for four.
      std::uint32_t cp = length == 1 ? byte : byte & (0x7fU >> length);
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text_[pos_ + k]);
        // Every following byte must have the form 10xxxxxx.
        if ((next & 0xc0U) != 0x80) {
          return std::nullopt;
        }
        cp = (cp << 6U) | (next & 0x3fU);
      }
      // The smallest code point each length may carry refuses overlong forms: C0 80 decodes to 0,
      // below 0x80. Surrogates and values past 0x10FFFF are refused too.
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < least[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return std::nullopt;
      }
      // Valid raw bytes are copied unchanged, with no re-encoding.
      out.append(text_.substr(pos_, length));
      pos_ += length;
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  std::string_view text_;
  // The next unread byte; it never passes text_.size().
  std::size_t pos_ = 0;
};

// The value of `text`, or empty when it is not exactly one valid JSON value.
inline std::optional<Value> Parse(std::string_view text) { return Reader(text).Whole(); }

}  // namespace json_reader
