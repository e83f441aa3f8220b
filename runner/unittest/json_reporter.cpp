// The JSON report (see reporter.hpp): one object a line, written as each event happens.
#include <algorithm>
#include <cstdint>

#include "format/format.hpp"
#include "unittest/reporter.hpp"

namespace unittest {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 (see TakeUtf8).
std::size_t Utf8SequenceLength(std::string_view s) {
  // Bytes are compared as unsigned, so the tests against 0x80 and above hold where char is signed.
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, which the lead narrows
  unsigned char high = 0xbf;
  // Lead bytes 0xc0 and 0xc1 could only start overlong encodings of ASCII, so two-byte sequences
  // begin at 0xc2.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // The narrowed second-byte ranges reject overlong forms after 0xe0 and 0xf0, UTF-16 surrogates
    // after 0xed and code points above U+10FFFF after 0xf4.
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    // Continuation bytes and 0xf5 and above cannot start a character.
    return 0;
  }
  // The size test comes first, so a sequence cut off at the end of `s` is refused before any byte
  // past it is read; byte(1) gets the narrowed range, the later bytes the plain continuation
  // range.
  if (s.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) {
      return 0;
    }
  }
  return length;
}

// Writes only the last two decimal digits, zero-padded: 7 gives "07" and 123 gives "23"; months,
// days, hours, minutes and seconds all fit.
void AppendTwoDigits(std::string& out, std::int64_t value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

class JsonReporter final : public Reporter {
 public:
  explicit JsonReporter(Output& out) : out_(out) {}

  [[nodiscard]] Delivery Wants() const override { return Delivery::kLive; }

  void ShuffleSeed(std::int64_t seed, WallTime at) override {
    Emit(Open(at, "shuffle") + format::Format(",\"seed\":%d}\n", seed));
  }

  void CaseStarted(std::string_view name, WallTime at) override {
    Emit(Open(at, "run") + ",\"case\":" + JsonString(name) + "}\n");
  }

  // A message as the text report shows it; captured output byte for byte, newline kept.
  void EntryRecorded(std::string_view name, const Message& entry, WallTime at) override {
    Emit(Open(at, "output") + ",\"case\":" + JsonString(name) +
         ",\"output\":" + JsonString(entry.Captured ? entry.Text : MessageLine(entry)) + "}\n");
  }

  void CaseFinished(const CaseResult& result) override {
    Emit(Open(result.At, result.Failed() ? "fail" : "pass") + ",\"case\":" +
         JsonString(result.Name) + format::Format(",\"elapsed\":%.6f}\n", result.Seconds));
  }

  void RunFinished(const RunResult& result) override {
    // A refusal or an empty selection goes out as output objects before the closing pass or fail
    // object, so a reader meets the reason first.
    if (!result.Refusal.empty()) {
      Text(result.Refusal, result.At);
    } else if (result.CasesRun == 0) {
      Text("warning: no cases to run", result.At);
    }
    Emit(Open(result.At, result.Passed ? "pass" : "fail") +
         format::Format(",\"elapsed\":%.6f}\n", result.Seconds));
  }

  // One object per line of `text`.
  void Text(std::string_view text, WallTime at) override {
    std::string lines;
    while (!text.empty()) {
      // With no newline left, find gives npos and the minimum clamps it to the text's length, so
      // the last piece is taken whole.
      const std::size_t end = std::min(text.find('\n'), text.size());
      lines += Open(at, "output") + ",\"output\":" + JsonString(text.substr(0, end)) + "}\n";
      // Drops the piece and its newline; the clamp keeps end + 1 from passing the end. "a\nb\n"
      // gives two objects, "a" and "b"; an empty text gives none.
      text.remove_prefix(std::min(end + 1, text.size()));
    }
    Emit(lines);
  }

 private:
  // The object's start: its time and action, without the closing brace.
  static std::string Open(WallTime at, std::string_view action) {
    return R"({"time":")" + Rfc3339(at) + R"(","action":")" + std::string(action) + '"';
  }

  void Emit(const std::string& line) {
    out_.Write(line);
    out_.Flush();
  }

  Output& out_;
};

}  // namespace

std::unique_ptr<Reporter> MakeJsonReporter(Output& out) {
  return std::make_unique<JsonReporter>(out);
}

std::string_view TakeUtf8(std::string_view& text) {
  const std::size_t length = Utf8SequenceLength(text);
  const std::string_view taken = text.substr(0, length);
  // On a malformed sequence the view is empty and one byte is consumed, so JsonString writes one
  // replacement character per bad byte: the bytes 0xe0 0x80 give two.
  text.remove_prefix(length == 0 ? 1 : length);
  return taken;
}

std::string JsonString(std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    const char c = text.front();
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::string_view character = TakeUtf8(text);
      out.append(character.empty() ? kReplacementCharacter : character);
      continue;
    }
    text.remove_prefix(1);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4U]);
          out.push_back(kHex[byte & 0xfU]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string Rfc3339(WallTime at) {
  using namespace std::chrono;
  // floor rounds towards the past, so the offset within the day is never negative.
  const auto day = floor<days>(at);
  const year_month_day date(day);
  const auto micros = duration_cast<microseconds>(at - day).count();  // within the day
  const std::int64_t secondsOfDay = micros / 1'000'000;
  std::string out = format::Format("%04d-", static_cast<int>(date.year()));
  AppendTwoDigits(out, static_cast<unsigned>(date.month()));
  out.push_back('-');
  AppendTwoDigits(out, static_cast<unsigned>(date.day()));
  out.push_back('T');
  AppendTwoDigits(out, secondsOfDay / 3600);
  out.push_back(':');
  AppendTwoDigits(out, secondsOfDay / 60 % 60);
  out.push_back(':');
  AppendTwoDigits(out, secondsOfDay % 60);
  // Adding 1000000 prints the microseconds as seven digits led by 1, and erasing the character
  // after the dot drops that 1: 42 gives ".1000042", then ".000042".
  out += format::Format(".%d", micros % 1'000'000 + 1'000'000).erase(1, 1);  // six digits
  out.push_back('Z');
  return out;
}

}  // namespace unittest
