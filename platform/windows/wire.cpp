// The requests and answers that cross processes, as bytes. Everything read here comes from
// another process: every length and count is checked against what is left.
#include <cstring>

#include "platform/windows/internal.h"

namespace win {
namespace {

// Written first in every request and response; both decoders reject a buffer whose first four
// bytes differ before reading any other field.
constexpr std::uint32_t kMagic = 0x4E495750;  // "PWIN"

// Appends fields in host byte order with no padding. Each byte string, UTF-16 text or narrow
// string is a 32-bit count followed by its contents; for Text the count is in characters, so u"ab"
// is written as the count 2 and then 4 bytes.
class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U32(std::uint32_t v) { Raw(&v, 4); }
  void U64(std::uint64_t v) { Raw(&v, 8); }
  void Bytes(const std::vector<std::uint8_t>& v) {
    U32(static_cast<std::uint32_t>(v.size()));
    Raw(v.data(), v.size());
  }
  void Text(const std::u16string& v) {
    U32(static_cast<std::uint32_t>(v.size()));
    Raw(v.data(), v.size() * 2);
  }
  void Str(const std::string& v) {
    U32(static_cast<std::uint32_t>(v.size()));
    Raw(v.data(), v.size());
  }
  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  void Raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  std::vector<std::uint8_t> out_;
};

// Consumes the buffer from the front in the Writer's layout. Each read returns false when too few
// bytes remain, and the decoders stop at the first false, so the position after a failure never
// matters.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
  bool U8(std::uint8_t* v) { return Raw(v, 1); }
  bool U32(std::uint32_t* v) { return Raw(v, 4); }
  bool I32(std::int32_t* v) { return Raw(v, 4); }
  bool U64(std::uint64_t* v) { return Raw(v, 8); }
  bool I64(std::int64_t* v) { return Raw(v, 8); }
  // `max` caps the count on top of the bytes left: a count of 10 with 8 bytes left fails before
  // anything is copied.
  bool Bytes(std::vector<std::uint8_t>* v, std::size_t max) {
    std::uint32_t n;
    if (!U32(&n) || n > max || n > left_) return false;
    v->assign(p_, p_ + n);
    return Skip(n);
  }
  bool Text(std::u16string* v, std::size_t max) {
    std::uint32_t n;
    // The count is in characters, so it is checked against half the bytes left: with 5 bytes left
    // at most 2 characters fit.
    if (!U32(&n) || n > max || n > left_ / 2) return false;
    v->resize(n);
    return Raw(v->data(), std::size_t(n) * 2);
  }
  bool Str(std::string* v, std::size_t max) {
    std::uint32_t n;
    if (!U32(&n) || n > max || n > left_) return false;
    v->assign(reinterpret_cast<const char*>(p_), n);
    return Skip(n);
  }
  // A count of records each at least `minSize` bytes long.
  bool Count(std::uint32_t* n, std::size_t minSize) { return U32(n) && *n <= left_ / minSize; }
  // Decoders end with this check, so trailing bytes after the last field make the whole message
  // invalid.
  bool Done() const { return left_ == 0; }

 private:
  bool Raw(void* out, std::size_t n) {
    if (n > left_) return false;
    std::memcpy(out, p_, n);
    return Skip(n);
  }
  bool Skip(std::size_t n) {
    p_ += n;
    left_ -= n;
    return true;
  }
  const std::uint8_t* p_;
  std::size_t left_;
};

}  // namespace

// The field order must match DecodeRequest exactly; the data block goes last because it is the
// only field of variable length.
std::vector<std::uint8_t> EncodeRequest(const Request& r) {
  Writer w;
  w.U32(kMagic);
  w.U32(static_cast<std::uint32_t>(r.op));
  w.U64(r.hwnd);
  w.U32(r.message);
  w.U64(r.wParam);
  w.U64(static_cast<std::uint64_t>(r.lParam));
  w.U32(static_cast<std::uint32_t>(r.id));
  w.U32(static_cast<std::uint32_t>(r.payload));
  w.U64(r.dwData);
  w.Bytes(r.data);
  return w.Take();
}

bool DecodeRequest(const std::uint8_t* data, std::size_t size, Request* r) {
  Reader in(data, size);
  std::uint32_t magic, op, payload;
  // Only op values 1 to 7 and payload values 0 to 3 are accepted, so the casts to the enums below
  // never see another number.
  if (!in.U32(&magic) || magic != kMagic || !in.U32(&op) || op < 1 || op > 7) return false;
  r->op = static_cast<Op>(op);
  if (!in.U64(&r->hwnd) || !in.U32(&r->message) || !in.U64(&r->wParam) || !in.I64(&r->lParam) || !in.I32(&r->id) ||
      !in.U32(&payload) || payload > 3 || !in.U64(&r->dwData) || !in.Bytes(&r->data, kMaxCopyData))
    return false;
  r->payload = static_cast<Payload>(payload);
  return in.Done();
}

// The window flags pack three bools into one byte: visible 1, enabled 2, iconic 4, so a visible
// minimised window is written as 5.
std::vector<std::uint8_t> EncodeResponse(const Response& r) {
  Writer w;
  w.U32(kMagic);
  w.U32(r.error);
  w.U64(static_cast<std::uint64_t>(r.result));
  w.U64(r.hwnd);
  w.Text(r.text);
  w.Bytes(r.data);
  w.U32(static_cast<std::uint32_t>(r.windows.size()));
  for (const auto& i : r.windows) {
    w.U64(reinterpret_cast<std::uintptr_t>(i.hwnd));
    w.U32(i.processId);
    w.U8(static_cast<std::uint8_t>((i.visible ? 1 : 0) | (i.enabled ? 2 : 0) | (i.iconic ? 4 : 0)));
    w.U32(static_cast<std::uint32_t>(i.controlId));
    w.Text(i.className);
    w.Text(i.text);
  }
  w.U32(static_cast<std::uint32_t>(r.menus.size()));
  for (const auto& m : r.menus) {
    w.U32(static_cast<std::uint32_t>(m.menu));
    w.Str(m.role);
    w.U32(static_cast<std::uint32_t>(m.depth));
    w.U32(m.id);
    w.U32(m.state);
    w.Text(m.text);
  }
  return w.Take();
}

bool DecodeResponse(const std::uint8_t* data, std::size_t size, Response* r) {
  Reader in(data, size);
  std::uint32_t magic, count;
  std::uint64_t result;
  if (!in.U32(&magic) || magic != kMagic || !in.U32(&r->error) || !in.U64(&result) || !in.U64(&r->hwnd) ||
      !in.Text(&r->text, kMaxText) || !in.Bytes(&r->data, kMaxFrame))
    return false;
  r->result = static_cast<std::int64_t>(result);
  // Each window record takes at least 25 bytes: handle 8, process id 4, flags 1, control id 4, and
  // the two text counts at 4 each. Checking the count against this before the resize stops a
  // forged count from allocating more records than the bytes could hold.
  if (!in.Count(&count, 8 + 4 + 1 + 4 + 4 + 4)) return false;
  r->windows.resize(count);
  for (auto& i : r->windows) {
    std::uint64_t hwnd;
    std::uint8_t flags;
    std::int32_t id;
    if (!in.U64(&hwnd) || !in.U32(&i.processId) || !in.U8(&flags) || !in.I32(&id) || !in.Text(&i.className, 256) ||
        !in.Text(&i.text, kMaxText))
      return false;
    i.hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(hwnd));
    i.visible = flags & 1, i.enabled = flags & 2, i.iconic = flags & 4;
    i.controlId = id;
  }
  // The minimum menu record is 24 bytes: menu, role count, depth, id and state at 4 bytes each,
  // plus the text count.
  if (!in.Count(&count, 4 * 5 + 4)) return false;
  r->menus.resize(count);
  for (auto& m : r->menus) {
    std::int32_t menu, depth;
    if (!in.I32(&menu) || !in.Str(&m.role, 16) || !in.I32(&depth) || !in.U32(&m.id) || !in.U32(&m.state) ||
        !in.Text(&m.text, 4096))
      return false;
    m.menu = menu, m.depth = depth;
  }
  return in.Done();
}

// Tells whether a message may go to another process and stores in *payload which lParam data the
// layer must copy. Plain numeric messages get kNone.
bool CrossesProcesses(UINT message, Payload* payload) {
  *payload = Payload::kNone;
  switch (message) {
    case WM_GETTEXT: *payload = Payload::kGetText; return true;
    case WM_SETTEXT: *payload = Payload::kSetText; return true;
    case WM_COPYDATA: *payload = Payload::kCopyData; return true;
    // Messages whose parameters are plain numbers for every window of this layer.
    case WM_NULL:
    case WM_CLOSE:
    case WM_GETTEXTLENGTH:
    case WM_COMMAND:
    case WM_SYSCOMMAND:
    case EM_GETLINECOUNT:
    case EM_LINESCROLL:
    case EM_SETSEL:
    case EM_GETFIRSTVISIBLELINE:
    case BM_CLICK: return true;
    default:
      // The user and application ranges carry what their window defines; the layer's own
      // controls use them only for the progress bar's numbers.
      return (message >= WM_USER && message < 0xC000);
  }
}

}  // namespace win
