#include "unittest/supervised/events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace unittest {
namespace {

// One event of each kind, with fields that a swapped or dropped field would change.
std::vector<Event> Sample() {
  std::vector<Event> events(5);
  events[0].Kind = EventKind::kStarted;
  events[0].Round = 3;
  events[0].Index = 7;
  events[1].Kind = EventKind::kRecorded;
  events[1].Recorded = Message{"arena_test.cpp", 71, "single: NashValue = 0.300\nwant 0.7"};
  events[2].Kind = EventKind::kRecorded;
  events[2].Recorded = Message{"", 0, std::string("nul\0inside", 10)};
  events[3].Kind = EventKind::kFinished;
  events[3].Seconds = 0.125;
  events[4].Kind = EventKind::kDone;
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].WallNanos = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i);
    events[i].MonoNanos = -5 - static_cast<std::int64_t>(i);
  }
  return events;
}

void ExpectSame(const Event& got, const Event& want) {
  EXPECT_EQ(got.Kind, want.Kind);
  EXPECT_EQ(got.WallNanos, want.WallNanos);
  EXPECT_EQ(got.MonoNanos, want.MonoNanos);
  EXPECT_EQ(got.Round, want.Round);
  EXPECT_EQ(got.Index, want.Index);
  EXPECT_EQ(got.Recorded.File, want.Recorded.File);
  EXPECT_EQ(got.Recorded.Line, want.Recorded.Line);
  EXPECT_EQ(got.Recorded.Text, want.Recorded.Text);
  EXPECT_EQ(got.Seconds, want.Seconds);
}

std::string Stream(const std::vector<Event>& events) {
  std::string bytes;
  for (const Event& e : events) {
    bytes += EncodeEvent(e);
  }
  return bytes;
}

// Every event comes back whole however the bytes are cut into reads: in two at every
// position, and one byte at a time.
TEST(Events, DecodeWhateverTheReadsSplit) {
  const std::vector<Event> events = Sample();
  const std::string bytes = Stream(events);
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    EventDecoder decoder;
    std::vector<Event> got;
    Event e;
    for (const std::string_view part :
         {std::string_view(bytes).substr(0, cut), std::string_view(bytes).substr(cut)}) {
      decoder.Append(part);
      EventDecoder::Result r;
      while ((r = decoder.Next(e)) == EventDecoder::Result::kEvent) {
        got.push_back(e);
      }
      ASSERT_EQ(r, EventDecoder::Result::kIncomplete) << cut;
    }
    ASSERT_EQ(got.size(), events.size()) << cut;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ExpectSame(got[i], events[i]);
    }
    EXPECT_EQ(decoder.Pending(), 0U);
  }
  EventDecoder bytewise;
  std::size_t count = 0;
  for (const char c : bytes) {
    bytewise.Append(std::string_view(&c, 1));
    Event e;
    while (bytewise.Next(e) == EventDecoder::Result::kEvent) {
      ExpectSame(e, events[count++]);
    }
  }
  EXPECT_EQ(count, events.size());
}

// A stream that ends inside a frame leaves it pending, never half an event.
TEST(Events, AFrameThatEndsShortStaysPending) {
  const std::string frame = EncodeEvent(Sample()[1]);
  for (std::size_t keep = 1; keep < frame.size(); ++keep) {
    EventDecoder decoder;
    decoder.Append(std::string_view(frame).substr(0, keep));
    Event e;
    EXPECT_EQ(decoder.Next(e), EventDecoder::Result::kIncomplete) << keep;
    EXPECT_EQ(decoder.Pending(), keep);
  }
}

// Frames that no writer makes: the decoder says so, and keeps saying so.
TEST(Events, CorruptFramesAreRefused) {
  const auto withLength = [](std::uint32_t length, const std::string& body) {
    std::string frame(sizeof(length), '\0');
    std::memcpy(frame.data(), &length, sizeof(length));
    return frame + body;
  };
  std::string unknownKind = EncodeEvent(Sample()[4]);
  unknownKind[4] = 'X';
  std::string extraByte = EncodeEvent(Sample()[3]);
  extraByte.push_back('\0');
  const auto longer = static_cast<std::uint32_t>(extraByte.size() - 4);
  std::memcpy(extraByte.data(), &longer, sizeof(longer));
  std::string textTooLong = EncodeEvent(Sample()[1]);
  textTooLong[4 + 1 + 16 + 4] = '\x7f';  // the file name's length, now past the frame's end
  const std::vector<std::string> bad{
      withLength(0, ""),                                           // empty
      withLength(static_cast<std::uint32_t>(kMaxFrame) + 1, "S"),  // too long
      unknownKind,                                                 // no such kind
      withLength(5, std::string("S\0\0\0\0", 5)),                  // fields missing
      extraByte,                                                   // bytes left over
      textTooLong,                                                 // a text overruns
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EventDecoder decoder;
    decoder.Append(EncodeEvent(Sample()[0]) + bad[i] + EncodeEvent(Sample()[4]));
    Event e;
    EXPECT_EQ(decoder.Next(e), EventDecoder::Result::kEvent) << i;
    EXPECT_EQ(decoder.Next(e), EventDecoder::Result::kCorrupt) << i;
    EXPECT_EQ(decoder.Next(e), EventDecoder::Result::kCorrupt) << i;
  }
}

// A message too long for a frame is cut to fit and says so, and its frame still reads back;
// a frame whose length is exactly the limit decodes, one byte more does not.
TEST(Events, AHugeMessageIsCutToFitAndSaysSo) {
  Event big;
  big.Kind = EventKind::kRecorded;
  const std::size_t size = kMaxFrame + 100;
  big.Recorded = Message{"f.cpp", 1, std::string(size, 'x')};
  const std::string frame = EncodeEvent(big);
  EXPECT_LE(frame.size(), kMaxFrame + 4);
  EventDecoder decoder;
  decoder.Append(frame);
  Event e;
  ASSERT_EQ(decoder.Next(e), EventDecoder::Result::kEvent);
  EXPECT_EQ(e.Recorded.File, "f.cpp");
  const std::size_t newline = e.Recorded.Text.rfind('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_GT(newline, kMaxFrame - 200);  // all but room for the note
  EXPECT_EQ(e.Recorded.Text.find_first_not_of('x'), newline);
  EXPECT_EQ(e.Recorded.Text.substr(newline), "\n[message cut at " + std::to_string(newline) +
                                                 " of its " + std::to_string(size) + " bytes]");

  // A message just short enough is not cut.
  Event fits = big;
  fits.Recorded.Text.resize(kMaxFrame - 29 - fits.Recorded.File.size());
  const std::string whole = EncodeEvent(fits);
  std::uint32_t length = 0;
  std::memcpy(&length, whole.data(), sizeof(length));
  EXPECT_EQ(length, kMaxFrame);  // exactly the limit
  EventDecoder exact;
  exact.Append(whole);
  ASSERT_EQ(exact.Next(e), EventDecoder::Result::kEvent);
  EXPECT_EQ(e.Recorded.Text.size(), fits.Recorded.Text.size());
  EXPECT_EQ(e.Recorded.Text.find('['), std::string::npos);
  std::string over = whole + "y";
  length += 1;
  std::memcpy(over.data(), &length, sizeof(length));
  EventDecoder tooLong;
  tooLong.Append(over);
  EXPECT_EQ(tooLong.Next(e), EventDecoder::Result::kCorrupt);
}

// Through a real pipe: what WriteEvent sends, ReadAvailable reads, and the end of the
// pipe is told apart from a pipe that is merely empty.
TEST(Events, WriteAndReadAPipe) {
  std::array<int, 2> fds{};
  ASSERT_EQ(pipe2(fds.data(), O_NONBLOCK | O_CLOEXEC), 0);
  EventDecoder decoder;
  EXPECT_EQ(ReadAvailable(fds[0], decoder), ReadStatus::kOpen);  // empty, still open
  const std::vector<Event> events = Sample();
  for (const Event& e : events) {
    ASSERT_TRUE(WriteEvent(fds[1], e));
  }
  EXPECT_EQ(ReadAvailable(fds[0], decoder), ReadStatus::kOpen);
  close(fds[1]);
  EXPECT_EQ(ReadAvailable(fds[0], decoder), ReadStatus::kClosed);
  Event e;
  for (const Event& want : events) {
    ASSERT_EQ(decoder.Next(e), EventDecoder::Result::kEvent);
    ExpectSame(e, want);
  }
  EXPECT_EQ(decoder.Next(e), EventDecoder::Result::kIncomplete);
  close(fds[0]);
  EXPECT_FALSE(WriteEvent(-1, events[0]));  // a writer with nowhere to write says so
}

}  // namespace
}  // namespace unittest
