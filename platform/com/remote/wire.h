// The messages between a local server and its clients: framing, the encoding of values, and
// the message kinds.
//
// A connection carries one request at a time, each answered by one reply. A frame is a 32-bit
// length (host byte order: both ends are on this machine) followed by that many bytes. Frames
// longer than kMaxMessage are refused: the receiver closes the connection, so a peer can never
// make the other side allocate without bound.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/com/bstr.h"

namespace com::remote {

inline constexpr std::uint32_t kMaxMessage = 16u << 20;
inline constexpr std::uint32_t kProtocolVersion = 2;

// The first word of every request. A reply has no kind: it answers the request before it.
enum class Request : std::uint32_t {
  kOpen = 1,  // new session: activate a class (first request of a connection)
  kJoin = 2,  // add this connection to an existing session (first request)
  kCall = 3,  // a method of an exported interface, by table slot
  kQueryInterface = 4,
  kRelease = 5,
};

// IDispatch::Invoke: which of the caller's optional places the request asks to be filled.
inline constexpr std::uint8_t kInvokeResult = 1, kInvokeExcepInfo = 2, kInvokeArgErr = 4;
// Bounds on the arguments of IDispatch's GetIDsOfNames and Invoke.
inline constexpr std::uint32_t kMaxDispatchArgs = 1024;

// Appends values to a frame under construction. Never fails; the frame's length is filled by
// Finish().
class Writer {
 public:
  Writer() { buffer_.resize(4); }
  void Bytes(const void* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t end = buffer_.size();
    buffer_.resize(end + size);
    std::memcpy(buffer_.data() + end, data, size);
  }
  template <class T>
  void Put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    Bytes(&value, sizeof value);
  }
  void U8(std::uint8_t v) { Put(v); }
  void U16(std::uint16_t v) { Put(v); }
  void U32(std::uint32_t v) { Put(v); }
  void U64(std::uint64_t v) { Put(v); }
  void I32(std::int32_t v) { Put(v); }
  void Guid(const GUID& g) { Put(g); }
  // A BSTR: its byte length (0xFFFFFFFF for a null BSTR), then its bytes.
  void Bstr(BSTR text);
  // A wide string given as pointer and length (never null on the wire).
  void Wide(std::u16string_view text);
  // 8-bit text: u32 length and the bytes.
  void Text(std::string_view text) {
    U32(static_cast<std::uint32_t>(text.size()));
    Bytes(text.data(), text.size());
  }
  // The values of another frame under construction, after these.
  void Append(const Writer& other) { Bytes(other.buffer_.data() + 4, other.buffer_.size() - 4); }

  // Size of the frame so far, header included.
  std::size_t Size() const { return buffer_.size(); }
  // Writes the length into the header; returns the whole frame.
  const std::vector<std::uint8_t>& Finish();

 private:
  std::vector<std::uint8_t> buffer_;
};

// Reads values from a received frame. Every read checks the remaining length; after the first
// failed read ok() is false and every further read fails, so a decoder checks once at the end
// (or wherever a value decides what comes next).
class Reader {
 public:
  Reader() = default;
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  bool ok() const { return ok_; }
  std::size_t Remaining() const { return ok_ ? static_cast<std::size_t>(end_ - p_) : 0; }
  bool AtEnd() const { return ok_ && p_ == end_; }
  // Marks the frame as malformed.
  bool Fail() { return ok_ = false; }

  bool Bytes(void* out, std::size_t size) {
    if (!ok_ || Remaining() < size) return Fail();
    std::memcpy(out, p_, size);
    p_ += size;
    return true;
  }
  template <class T>
  bool Get(T* value) {
    static_assert(std::is_trivially_copyable_v<T>);
    return Bytes(value, sizeof *value);
  }
  template <class T>
  T Take() {
    T value{};
    Get(&value);
    return value;
  }
  // A BSTR as Writer::Bstr wrote it, as a new BSTR the caller owns (nullptr for a null one).
  // False when malformed or when memory runs out.
  bool Bstr(BSTR* out);
  // A wide string as Writer::Wide wrote it.
  bool Wide(std::u16string* out);
  bool Text(std::string* out) {
    std::uint32_t size = 0;
    if (!Get(&size) || size > Remaining()) return Fail();
    out->resize(size);
    return Bytes(out->data(), size);
  }

 private:
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  bool ok_ = true;
};

// Sends a whole frame. False when the peer has gone or the socket failed. Never raises
// SIGPIPE.
bool SendFrame(int fd, Writer& frame);

// Receives frames from one socket, keeping bytes that arrived beyond the current frame.
// Not for concurrent use.
class FrameReader {
 public:
  enum Result { kOk, kClosed, kTooLarge, kFailed, kTimedOut };
  // Waits for the next whole frame; on kOk *frame reads its body, valid until the next call.
  // With `timeoutMs` >= 0 the whole frame must have arrived within that time (kTimedOut):
  // a peer that sends half a frame, or trickles it, cannot hold the reader for ever.
  Result Next(int fd, Reader* frame, int timeoutMs = -1);

 private:
  // False when the peer closed, the socket failed or the deadline passed (*timedOut).
  bool Fill(int fd, std::size_t needed, std::int64_t deadlineMs, bool* timedOut);

  std::vector<std::uint8_t> buffer_;
  std::size_t have_ = 0;      // bytes received into buffer_
  std::size_t consumed_ = 0;  // bytes of frames already handed out
};

}  // namespace com::remote
