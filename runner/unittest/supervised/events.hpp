// The stream of events from the process that runs the cases to the runner that reports
// them: one frame per event, written with one write(2) as the event happens, so that every
// event a case sent is in the pipe before the case goes on (and perhaps dies).
//
// A frame is its length (4 bytes, native order: both ends are the same program on the same
// machine), its kind (1 byte), then the kind's fields. An EventDecoder cuts the bytes read
// back into events, whatever the reads split them into.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "unittest/case.hpp"
#include "unittest/reporter.hpp"

namespace unittest {

enum class EventKind : std::uint8_t {
  kStarted = 'S',   // a case started: Round and Index name it in the schedule
  kRecorded = 'M',  // the running case recorded Recorded
  kOutput = 'O',    // the running case wrote Recorded.Text to its standard output or error
  kFinished = 'F',  // the running case returned after Seconds, with Result (a pass, a
                    // failure, a throw; or a forked copy or threads left, after which the
                    // process ends and a new one runs the cases after it)
  kDone = 'D',      // the process ran its part of the schedule and exits
};

// One event. Every event carries the clocks at which it happened.
struct Event {
  EventKind Kind = EventKind::kDone;
  std::int64_t WallNanos = 0;         // system clock, since the epoch
  std::int64_t MonoNanos = 0;         // steady clock (the same clock in every process)
  std::int64_t Round = 0;             // kStarted
  std::int64_t Index = 0;             // kStarted: the case's place in the round
  Message Recorded;                   // kRecorded; kOutput: Text only
  double Seconds = 0;                 // kFinished
  Outcome Result = Outcome::kPassed;  // kFinished
};

// Frames longer than this are refused by the decoder; the encoder cuts the texts of a
// message so that its frame fits, and ends a cut text with a note that says so and at how
// many bytes it was cut.
inline constexpr std::size_t kMaxFrame = std::size_t{1} << 24;

// The frame of `event`, length included.
[[nodiscard]] std::string EncodeEvent(const Event& event);

// Writes the frame of `event` to `fd` (retrying on EINTR and partial writes); false when
// the descriptor refuses it (the reader is gone). When `fd` is non-blocking and full, it
// rings `doorbell` (an eventfd, -1: none) so that the reader drains it, and waits for room.
[[nodiscard]] bool WriteEvent(int fd, const Event& event, int doorbell = -1);

// Cuts a byte stream into events.
class EventDecoder {
 public:
  enum class Result {
    kEvent,       // `event` holds the next event
    kIncomplete,  // no whole frame yet: more bytes are needed
    kCorrupt,     // the stream cannot be read on (a bad length, kind or field); stays so
  };

  // Appends bytes as they were read.
  void Append(std::string_view bytes);
  // The next event of the bytes appended so far.
  [[nodiscard]] Result Next(Event& event);
  // Bytes appended and not yet returned as events: after the stream's end, nonzero means
  // that the last frame ended short.
  [[nodiscard]] std::size_t Pending() const { return buffer_.size() - taken_; }

 private:
  std::string buffer_;
  std::size_t taken_ = 0;
  bool corrupt_ = false;
};

// What reading a non-blocking descriptor gave.
enum class ReadStatus {
  kOpen,    // it read everything available; the writers may send more
  kClosed,  // every writer has closed it (end of file) or it failed
};

// Reads everything `fd` (non-blocking) holds now into `decoder`.
[[nodiscard]] ReadStatus ReadAvailable(int fd, EventDecoder& decoder);

}  // namespace unittest
