/*
 * Turns events into length-prefixed frames and back, and moves those frames over a descriptor.
 * EncodeEvent writes a 4-byte length, the kind byte, both clocks and the kind's fields through Put
 * and PutText, then fills in the length. WriteEvent pushes the whole frame, waiting for room when
 * the descriptor is full. On the reading side, ReadAvailable drains a non-blocking descriptor into
 * an EventDecoder. Its Next reads the fields back with FieldReader in the order the encoder wrote
 * them, so the two switches must stay in step.
 */
#include "unittest/supervised/events.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "format/format.hpp"
#include "unittest/output.hpp"

namespace unittest {
namespace {

// Appends the value's bytes as they lie in memory; FieldReader::Get copies them back the same way,
// so both ends must share one layout.
template <class T>
void Put(std::string& frame, const T& value) {
  std::array<char, sizeof(T)> bytes{};
  std::memcpy(bytes.data(), &value, sizeof(T));
  frame.append(bytes.data(), bytes.size());
}

void PutText(std::string& frame, std::string_view text) {
  Put(frame, static_cast<std::uint32_t>(text.size()));
  frame.append(text);
}

// Reads the fields of a frame in order; a frame that runs short reads as zeros and empty
// texts, and marks the reader bad.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}

  template <class T>
  T Get() {
    T value{};
    // On a short read the reader empties itself, so every later Get and GetText also fails and
    // Whole() stays false.
    if (bytes_.size() < sizeof(T)) {
      ok_ = false;
      bytes_ = {};
      return value;
    }
    std::memcpy(&value, bytes_.data(), sizeof(T));
    bytes_.remove_prefix(sizeof(T));
    return value;
  }

  std::string GetText() {
    const auto size = Get<std::uint32_t>();
    // A count larger than what remains, such as 10 with 4 bytes left, fails the same way as a
    // short fixed field.
    if (bytes_.size() < size) {
      ok_ = false;
      bytes_ = {};
      return {};
    }
    std::string text(bytes_.substr(0, size));
    bytes_.remove_prefix(size);
    return text;
  }

  // Whether every field was there and nothing is left over.
  [[nodiscard]] bool Whole() const { return ok_ && bytes_.empty(); }

 private:
  std::string_view bytes_;
  bool ok_ = true;
};

constexpr std::size_t kLengthSize = sizeof(std::uint32_t);

}  // namespace

std::string EncodeEvent(const Event& event) {
  // The first kLengthSize bytes are held as zeros and filled in at the end, once the body's size
  // is known.
  std::string frame(kLengthSize, '\0');
  Put(frame, static_cast<std::uint8_t>(event.Kind));
  Put(frame, event.WallNanos);
  Put(frame, event.MonoNanos);
  switch (event.Kind) {
    case EventKind::kStarted:
      Put(frame, event.Round);
      Put(frame, event.Index);
      break;
    case EventKind::kRecorded: {
      // Room for everything but the texts, then the file name and the text, each cut to fit;
      // a cut text ends with a note of the cut (a file name is short enough in practice).
      constexpr std::size_t kFixed = 1 + 16 + 4 + 2 * kLengthSize;
      constexpr std::size_t kNoteRoom = 80;
      const std::string_view file =
          std::string_view(event.Recorded.File).substr(0, kMaxFrame - kFixed - kNoteRoom);
      const std::size_t room = kMaxFrame - kFixed - file.size();
      Put(frame, static_cast<std::int32_t>(event.Recorded.Line));
      PutText(frame, file);
      if (event.Recorded.Text.size() <= room) {
        PutText(frame, event.Recorded.Text);
      } else {
        // With kMaxFrame at 2^24, kFixed 29 and a 20-byte file name, room is 16777167; a longer
        // text keeps its first 16777087 bytes, and the note gets the last 80.
        const std::size_t kept = room - kNoteRoom;
        std::string text = event.Recorded.Text.substr(0, kept);
        text += format::Format("\n[message cut at %d of its %d bytes]", kept,
                               event.Recorded.Text.size());
        PutText(frame, text);
      }
      break;
    }
    case EventKind::kOutput:
      // The sender keeps each chunk far below the frame's limit.
      PutText(frame, std::string_view(event.Recorded.Text).substr(0, kMaxFrame - 64));
      break;
    case EventKind::kFinished:
      Put(frame, static_cast<std::uint8_t>(event.Result));
      Put(frame, event.Seconds);
      break;
    case EventKind::kDone:
      break;
  }
  // The length counts the body only: a kDone frame is 21 bytes long, with a length of 17.
  const auto length = static_cast<std::uint32_t>(frame.size() - kLengthSize);
  std::memcpy(frame.data(), &length, sizeof(length));
  return frame;
}

bool WriteEvent(int fd, const Event& event, int doorbell) {
  if (fd < 0) {
    return false;
  }
  const std::string frame = EncodeEvent(event);
  std::string_view rest = frame;
  while (!rest.empty()) {
    // A write may take only part of the frame; the loop resumes from the first unwritten byte
    // until all of it is out.
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (doorbell >= 0) {
        // Adding 1 to the eventfd's counter wakes the reader; a failed ring is ignored, since the
        // poll below waits either way.
        const std::uint64_t ring = 1;
        (void)!write(doorbell, &ring, sizeof(ring));
      }
      pollfd room{fd, POLLOUT, 0};
      // Waits with no timeout for room, an error or a hangup; an interrupted poll simply retries
      // the write.
      if (poll(&room, 1, -1) < 0 && errno != EINTR) {
        return false;
      }
      continue;
    }
    // A zero-byte write or any other error gives up, leaving in the pipe whatever part of the
    // frame was already written.
    return false;
  }
  return true;
}

void EventDecoder::Append(std::string_view bytes) {
  // When every byte has been consumed, the buffer is emptied. Otherwise the consumed prefix is
  // dropped only once it is more than half the buffer, such as 600 taken of 1000, so the copying
  // of the erase stays proportional to what was consumed.
  if (taken_ > 0 && taken_ == buffer_.size()) {
    buffer_.clear();
    taken_ = 0;
  } else if (taken_ > buffer_.size() / 2) {  // keeps the buffer from growing without bound
    buffer_.erase(0, taken_);
    taken_ = 0;
  }
  buffer_.append(bytes);
}

EventDecoder::Result EventDecoder::Next(Event& event) {
  // Once corrupt, the decoder never resumes, since the frame boundaries after a bad frame cannot
  // be known.
  if (corrupt_) {
    return Result::kCorrupt;
  }
  const std::string_view rest = std::string_view(buffer_).substr(taken_);
  std::uint32_t length = 0;
  if (rest.size() < kLengthSize) {
    return Result::kIncomplete;
  }
  std::memcpy(&length, rest.data(), sizeof(length));
  // A zero length cannot hold even the kind byte, and a length over kMaxFrame is treated as a
  // broken stream rather than buffered.
  if (length == 0 || length > kMaxFrame) {
    corrupt_ = true;
    return Result::kCorrupt;
  }
  // taken_ does not move on kIncomplete, so the next call reads this length again after more bytes
  // are appended.
  if (rest.size() - kLengthSize < length) {
    return Result::kIncomplete;
  }
  FieldReader fields(rest.substr(kLengthSize, length));
  // Decoding into a fresh Event leaves the caller's event untouched when the frame is corrupt.
  Event next;
  next.Kind = static_cast<EventKind>(fields.Get<std::uint8_t>());
  next.WallNanos = fields.Get<std::int64_t>();
  next.MonoNanos = fields.Get<std::int64_t>();
  bool known = true;
  switch (next.Kind) {
    case EventKind::kStarted:
      next.Round = fields.Get<std::int64_t>();
      next.Index = fields.Get<std::int64_t>();
      break;
    case EventKind::kRecorded:
      next.Recorded.Line = fields.Get<std::int32_t>();
      next.Recorded.File = fields.GetText();
      next.Recorded.Text = fields.GetText();
      break;
    case EventKind::kOutput:
      next.Recorded.Text = fields.GetText();
      next.Recorded.Captured = true;
      break;
    case EventKind::kFinished: {
      const auto result = fields.Get<std::uint8_t>();
      next.Result = static_cast<Outcome>(result);
      next.Seconds = fields.Get<double>();
      // A result byte above kInterrupted makes the frame corrupt.
      known = result <= static_cast<std::uint8_t>(Outcome::kInterrupted);
      break;
    }
    case EventKind::kDone:
      break;
    default:
      known = false;
      break;
  }
  // Bytes left over after the kind's fields also make the frame corrupt.
  if (!known || !fields.Whole()) {
    corrupt_ = true;
    return Result::kCorrupt;
  }
  // The prefix and the body are consumed together, only after the whole frame has decoded.
  taken_ += kLengthSize + length;
  event = std::move(next);
  return Result::kEvent;
}

ReadStatus ReadAvailable(int fd, EventDecoder& decoder) {
  for (;;) {
    // A page at a time: a larger buffer would touch stack pages that the runner, freshly
    // forked, takes a page fault for each of.
    std::array<char, 4096> chunk{};
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return ReadStatus::kOpen;
    }
    // A read of 0 is end of file, once every write end is closed; any other error is reported the
    // same way.
    if (got <= 0) {
      return ReadStatus::kClosed;
    }
    decoder.Append(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
}

}  // namespace unittest
