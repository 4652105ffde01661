/*
 * Encodes values into frames, decodes them, and moves whole frames over a stream socket. Writer
 * reserves four header bytes, and Finish stores the body length there just before SendFrame sends
 * until every byte is out. FrameReader::Next works in one reusable buffer. It drops the frame
 * handed out last time, fills until the 4-byte length is present and then until the whole body is,
 * and points a Reader at the body inside that buffer. Fill polls against a monotonic deadline only
 * when a timeout was given.
 */
#include "platform/com/remote/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace com::remote {

namespace {
// Length word for a null BSTR. Reader::Bstr tests for it before the bounds check, so it is never
// taken as a byte count.
constexpr std::uint32_t kNullBstr = 0xFFFFFFFFu;
// Capacity that FrameReader shrinks back to after a larger frame, once the bytes it still holds
// fit.
constexpr std::size_t kKeptBuffer = 64 * 1024;
}  // namespace

void Writer::Bstr(BSTR text) {
  if (text == nullptr) {
    U32(kNullBstr);
    return;
  }
  // Byte length rather than character count, so a BSTR with an odd number of bytes is sent
  // exactly.
  const UINT bytes = SysStringByteLen(text);
  U32(bytes);
  Bytes(text, bytes);
}

void Writer::Wide(std::u16string_view text) {
  // The count is in bytes: a 3-unit string writes 6 and then 6 bytes, which Reader::Wide halves
  // back.
  U32(static_cast<std::uint32_t>(text.size() * 2));
  Bytes(text.data(), text.size() * 2);
}

const std::vector<std::uint8_t>& Writer::Finish() {
  // The body length leaves out the 4-byte header; an empty frame gets 0. Calling Finish again
  // after more appends recomputes it.
  const auto length = static_cast<std::uint32_t>(buffer_.size() - 4);
  std::memcpy(buffer_.data(), &length, 4);
  return buffer_;
}

bool Reader::Bstr(BSTR* out) {
  *out = nullptr;
  std::uint32_t bytes = 0;
  if (!Get(&bytes)) return false;
  // The null marker has no bytes after it; *out stays nullptr and the read succeeds.
  if (bytes == kNullBstr) return true;
  // Checked before allocating, so a claimed length beyond the frame allocates nothing.
  if (bytes > Remaining()) return Fail();
  *out = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(p_), bytes);
  if (*out == nullptr) return Fail();
  p_ += bytes;
  return true;
}

bool Reader::Wide(std::u16string* out) {
  std::uint32_t bytes = 0;
  if (!Get(&bytes)) return false;
  // An odd byte count cannot hold whole UTF-16 units. The bound is checked before resize, so a
  // huge claim allocates nothing.
  if (bytes % 2 != 0 || bytes > Remaining()) return Fail();
  out->resize(bytes / 2);
  return Bytes(out->data(), bytes);
}

bool SendFrame(int fd, Writer& frame) {
  const auto& bytes = frame.Finish();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A short send
    // resumes at `sent`.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

std::int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The monotonic clock, so wall-clock changes never move a deadline.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

bool FrameReader::Fill(int fd, std::size_t needed, std::int64_t deadlineMs, bool* timedOut) {
  // At least 4096 bytes, so one recv can read ahead. Bytes beyond `needed` stay for the next
  // frame.
  if (buffer_.size() < needed) buffer_.resize(std::max<std::size_t>(needed, 4096));
  while (have_ < needed) {
    if (deadlineMs >= 0) {
      const std::int64_t left = deadlineMs - NowMs();
      pollfd p{fd, POLLIN, 0};
      // Each wait is capped at 60000 ms and recomputed on every loop. With no time left, poll is
      // skipped and ready is 0.
      const int ready = left > 0 ? poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 60000))) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && left <= 0) {
        *timedOut = true;
        return false;
      }
      if (ready <= 0) continue;  // the time left is checked again
    }
    const ssize_t n = recv(fd, buffer_.data() + have_, buffer_.size() - have_, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 is an orderly close by the peer.
    if (n <= 0) return false;
    have_ += static_cast<std::size_t>(n);
  }
  return true;
}

FrameReader::Result FrameReader::Next(int fd, Reader* frame, int timeoutMs) {
  // Drop the frame handed out last time; keep what followed it. A buffer that grew for one
  // large frame shrinks again, so an idle connection holds little.
  if (consumed_ > 0) {
    // Moves any following bytes to the front: have_ 100 and consumed_ 40 leave 60 bytes at offset
    // 0.
    std::memmove(buffer_.data(), buffer_.data() + consumed_, have_ - consumed_);
    have_ -= consumed_;
    consumed_ = 0;
    if (buffer_.size() > kKeptBuffer && have_ <= kKeptBuffer) {
      buffer_.resize(kKeptBuffer);
      buffer_.shrink_to_fit();
    }
  }
  // -1 waits without limit. One deadline covers both the header fill and the body fill.
  const std::int64_t deadline = timeoutMs >= 0 ? NowMs() + timeoutMs : -1;
  bool timedOut = false;
  // No bytes at all means the peer closed between frames (kClosed). A partial header is kFailed.
  if (!Fill(fd, 4, deadline, &timedOut)) return timedOut ? kTimedOut : have_ == 0 ? kClosed : kFailed;
  std::uint32_t length;
  std::memcpy(&length, buffer_.data(), 4);
  // Refused before the body fill, so an oversized length never grows the buffer.
  if (length > kMaxMessage) return kTooLarge;
  if (!Fill(fd, 4 + static_cast<std::size_t>(length), deadline, &timedOut)) return timedOut ? kTimedOut : kFailed;
  *frame = Reader(buffer_.data() + 4, length);
  consumed_ = 4 + static_cast<std::size_t>(length);
  return kOk;
}

}  // namespace com::remote
