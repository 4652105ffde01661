// The parts of the marshaler that need no server: values on the wire and frames.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/com/remote/endpoint.h"
#include "platform/com/remote/marshal.h"
#include "platform/com/safearray.h"
#include "platform/core/text.h"

namespace com::remote {
namespace {

// Interface pointers do not travel in these tests: only null references do.
class NoObjects final : public ObjectCodec {
 public:
  // Any non-null interface pointer is refused with E_NOTIMPL, so no case here can carry a live
  // object; a null pointer becomes the single kObjectNull marker byte.
  HRESULT EncodeObject(Writer& w, IUnknown* object, REFIID) override {
    if (object != nullptr) return E_NOTIMPL;
    w.U8(kObjectNull);
    return S_OK;
  }
  // The out pointer is cleared before anything is read, so a refusal leaves nothing to release;
  // only a kObjectNull byte read while the reader is still ok succeeds, and every other byte takes
  // r.Fail()'s result.
  bool DecodeObject(Reader& r, REFIID, void** object) override {
    *object = nullptr;
    return r.Take<std::uint8_t>() == kObjectNull && r.ok() ? true : r.Fail();
  }
};

// Declared ahead because Show, ShowArray and ShowElement call one another for nested variants and
// arrays.
std::string ShowElement(VARTYPE vt, const void* value);

// A VARIANT as text, deep, for comparing what went in with what came out.
std::string Show(const VARIANT& v) {
  // A reference is shown as the value it points at, so a by-reference VARIANT that was sent
  // compares equal to the by-value one that is decoded.
  if (v.vt & VT_BYREF) {
    if ((v.vt & ~VT_BYREF) == VT_VARIANT) return Show(*v.pvarVal);
    return ShowElement(v.vt & ~VT_BYREF, v.byref);
  }
  // &v.llVal is the address of the union's storage; ShowElement reads it as whatever type vt
  // names.
  return ShowElement(v.vt, &v.llVal);
}

std::string ShowArray(const SAFEARRAY* array) {
  if (array == nullptr) return "array:null";
  VARTYPE vt = VT_EMPTY;
  SafeArrayGetVartype(const_cast<SAFEARRAY*>(array), &vt);
  std::string text = "array<" + std::to_string(vt) + ">";
  std::size_t total = 1;
  // Dimensions are listed from the highest index down; total is the product of the counts, so any
  // zero-length dimension shows no elements (MatrixOfLongs: 2*3 = 6).
  for (int d = array->cDims - 1; d >= 0; --d) {
    text +=
        "[" + std::to_string(array->rgsabound[d].lLbound) + "+" + std::to_string(array->rgsabound[d].cElements) + "]";
    total *= array->rgsabound[d].cElements;
  }
  text += "{";
  // Elements are read by stepping cbElements bytes from pvData, so the element size must match the
  // type read back by SafeArrayGetVartype.
  for (std::size_t i = 0; i < total; ++i)
    text += ShowElement(vt, static_cast<const char*>(array->pvData) + i * array->cbElements) + ",";
  return text + "}";
}

std::string ShowElement(VARTYPE vt, const void* value) {
  // The array flag is tested before the switch because value then points at a SAFEARRAY pointer,
  // not a scalar.
  if (vt & VT_ARRAY) return ShowArray(*static_cast<SAFEARRAY* const*>(value));
  switch (vt) {
    case VT_EMPTY: return "empty";
    case VT_NULL: return "null";
    case VT_I2: return "i2:" + std::to_string(*static_cast<const SHORT*>(value));
    case VT_BOOL: return "bool:" + std::to_string(*static_cast<const VARIANT_BOOL*>(value));
    case VT_I4: return "i4:" + std::to_string(*static_cast<const LONG*>(value));
    case VT_R8: return "r8:" + std::to_string(*static_cast<const DOUBLE*>(value));
    // Parentheses mark a nested VARIANT, so an array of VARIANTs reads differently from an array
    // of bare values of the same types.
    case VT_VARIANT: return "(" + Show(*static_cast<const VARIANT*>(value)) + ")";
    case VT_BSTR: {
      const BSTR text = *static_cast<const BSTR*>(value);
      if (text == nullptr) return "bstr:null";
      std::string shown;
      // The loop runs to SysStringLen, not to the first terminator, so an embedded zero is shown
      // as \0 and the text after it is still compared.
      for (UINT i = 0; i < SysStringLen(text); ++i)
        shown += text[i] == 0 ? std::string("\\0") : ToUtf8(std::u16string(1, text[i]));
      return "bstr:" + shown;
    }
    // Unlisted types are shown by number, so a changed type still makes the two texts differ.
    default: return "vt" + std::to_string(vt);
  }
}

// ---- builders of the values the cases carry ----

VARIANT Scalar(VARTYPE vt, LONGLONG bits) {
  // Writing all of llVal fills the union's eight bytes, so later field stores and Show's reads
  // start from defined bytes.
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.llVal = bits;
  return v;
}

VARIANT Text(const std::u16string& text) {
  VARIANT v = Scalar(VT_BSTR, 0);
  // The explicit length keeps embedded zeros and gives the empty text a real zero-length BSTR,
  // unlike the null text case.
  v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return v;
}

VARIANT Real(double value) {
  VARIANT v = Scalar(VT_R8, 0);
  v.dblVal = value;
  return v;
}

// A one-dimensional array of VARIANTs from lower bound 0; takes over the elements.
VARIANT VariantArray(std::vector<VARIANT> elements) {
  VARIANT v = Scalar(VT_ARRAY | VT_VARIANT, 0);
  v.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(elements.size()));
  // Plain assignment copies the VARIANT bits without VariantCopy, so each element's BSTR or array
  // now belongs to the new array.
  for (std::size_t i = 0; i < elements.size(); ++i) static_cast<VARIANT*>(v.parray->pvData)[i] = elements[i];
  return v;
}

VARIANT MatrixOfLongs() {
  // Each bound is {count, lower bound}: 2 elements from -1 and 3 from 5, six LONGs in all, filled
  // in memory order as 0, 11, ..., 55.
  SAFEARRAYBOUND bounds[2] = {{2, -1}, {3, 5}};
  VARIANT v = Scalar(VT_ARRAY | VT_I4, 0);
  v.parray = SafeArrayCreate(VT_I4, 2, bounds);
  for (LONG i = 0; i < 6; ++i) static_cast<LONG*>(v.parray->pvData)[i] = i * 11;
  return v;
}

VARIANT TextArray() {
  VARIANT v = Scalar(VT_ARRAY | VT_BSTR, 0);
  // Three slots from lower bound 1; slot 1 is left as the array made it, the null text the case
  // name refers to.
  v.parray = SafeArrayCreateVector(VT_BSTR, 1, 3);
  static_cast<BSTR*>(v.parray->pvData)[0] = SysAllocString(u"one");
  static_cast<BSTR*>(v.parray->pvData)[2] = SysAllocString(u"three");
  return v;
}

TEST(Values, VariantsArriveAsTheyLeft) {
  // These are static so the pointers stored in the by-reference cases stay valid after each lambda
  // returns.
  static LONG referenced = 77;
  static VARIANT inner = Scalar(VT_I2, 9);
  const struct {
    const char* name;
    std::function<VARIANT()> make;
  } cases[] = {
      {"empty", [] { return Scalar(VT_EMPTY, 0); }},
      {"null", [] { return Scalar(VT_NULL, 0); }},
      {"short", [] { return Scalar(VT_I2, -5); }},
      {"boolean", [] { return Scalar(VT_BOOL, VARIANT_TRUE); }},
      {"long", [] { return Scalar(VT_I4, 123456789); }},
      {"double", [] { return Real(-2.5); }},
      {"text", [] { return Text(u"h\u00e9llo"); }},
      {"empty text", [] { return Text(u""); }},
      {"null text", [] { return Scalar(VT_BSTR, 0); }},
      {"text with a zero inside", [] { return Text(std::u16string(u"a\0b", 3)); }},
      {"array of mixed variants",
       [] {
         return VariantArray({Text(u"name"), Scalar(VT_I2, 1), Scalar(VT_BOOL, VARIANT_TRUE), Scalar(VT_EMPTY, 0)});
       }},
      {"empty array", [] { return VariantArray({}); }},
      {"array inside an array",
       [] {
         return VariantArray({VariantArray({Text(u"deep"), Scalar(VT_I2, 2)})});
       }},
      {"two dimensions with bounds", [] { return MatrixOfLongs(); }},
      {"array of texts with a null", [] { return TextArray(); }},
      {"reference to a long",
       [] {
         VARIANT v = Scalar(VT_BYREF | VT_I4, 0);
         v.plVal = &referenced;
         return v;
       }},
      {"reference to a variant",
       [] {
         VARIANT v = Scalar(VT_BYREF | VT_VARIANT, 0);
         v.pvarVal = &inner;
         return v;
       }},
  };
  // Each case is encoded, its length prefix skipped, and then decoded; the whole body must be
  // consumed, the deep texts must match, and references must arrive as plain values.
  for (const auto& c : cases) {
    UniqueVariant sent;
    *sent.get() = c.make();
    NoObjects objects;
    Writer w;
    ASSERT_EQ(EncodeVariant(w, *sent.get(), objects), S_OK) << c.name;
    const auto& frame = w.Finish();
    // Finish returns the frame with its four-byte length first; the reader skips that to see only
    // the body.
    Reader r(frame.data() + 4, frame.size() - 4);
    UniqueVariant received;
    ASSERT_TRUE(DecodeVariant(r, received.get(), objects)) << c.name;
    EXPECT_TRUE(r.AtEnd()) << c.name;
    EXPECT_EQ(Show(*received.get()), Show(*sent.get())) << c.name;
    EXPECT_FALSE(received->vt & VT_BYREF) << c.name;
  }
}

TEST(Values, WhatCannotTravelIsRefusedBeforeSending) {
  NoObjects objects;
  Writer w;
  VARIANT record = Scalar(VT_RECORD, 0);
  // VT_RECORD is refused with DISP_E_BADVARTYPE and a by-reference long with a null pointer with
  // E_POINTER, before any byte matters.
  EXPECT_EQ(EncodeVariant(w, record, objects), DISP_E_BADVARTYPE);
  VARIANT dangling = Scalar(VT_BYREF | VT_I4, 0);
  EXPECT_EQ(EncodeVariant(w, dangling, objects), E_POINTER);
  // An array whose VARIANT names another element type than it has.
  UniqueVariant mislabelled;
  *mislabelled.get() = TextArray();
  // The VARIANT now claims I2 while the array holds texts, so the encoder must compare the label
  // with the array's own element type.
  mislabelled->vt = VT_ARRAY | VT_I2;
  EXPECT_EQ(EncodeVariant(w, *mislabelled.get(), objects), DISP_E_BADVARTYPE);
  // The true label is restored so whatever frees mislabelled at scope end treats the elements as
  // the texts they are.
  mislabelled->vt = VT_ARRAY | VT_BSTR;
}

// A VARIANT holding a null array: the encoder sends it exactly when the decoder takes it.
TEST(Values, NullArraysFollowOneRuleBothWays) {
  const struct {
    VARTYPE element;
    bool travels;
  } cases[] = {
      {VT_I4, true},     {VT_BSTR, true},  {VT_VARIANT, true}, {VT_DISPATCH, true},
      {VT_EMPTY, false}, {VT_NULL, false}, {VT_RECORD, false}, {0x0FF0, false},
  };
  for (const auto& c : cases) {
    NoObjects objects;
    VARIANT null;
    VariantInit(&null);
    null.vt = VT_ARRAY | c.element;
    null.parray = nullptr;
    Writer sent;
    // Only success or failure is compared: the encoder accepts a null array exactly for the
    // element types marked as travelling.
    EXPECT_EQ(SUCCEEDED(EncodeVariant(sent, null, objects)), c.travels) << c.element;
    Writer w;
    // Hand-built bytes: the type, then a zero presence byte for a missing array, which the decoder
    // must take in exactly the same cases.
    w.U16(static_cast<std::uint16_t>(VT_ARRAY | c.element));
    w.U8(0);  // no array
    const auto& frame = w.Finish();
    Reader r(frame.data() + 4, frame.size() - 4);
    UniqueVariant received;
    EXPECT_EQ(DecodeVariant(r, received.get(), objects), c.travels) << c.element;
  }
}

// Bytes of a VARIANT nested `levels` deep in arrays of one VARIANT each.
void WriteNested(Writer& w, int levels) {
  // The innermost value is an I2 holding 1: type, then value.
  if (levels == 0) {
    w.U16(VT_I2);
    w.U16(1);
    return;
  }
  // Each level is a one-dimensional array with one VARIANT element from bound 0; the element is
  // written as a full variant by the recursive call.
  w.U16(VT_ARRAY | VT_VARIANT);
  w.U8(1);
  w.U16(VT_VARIANT);
  w.U16(1);
  w.U32(1);
  w.I32(0);
  WriteNested(w, levels - 1);
}

// Every malformed body must make DecodeVariant fail and leave the target VT_EMPTY, with anything
// it had half-built released.
TEST(Values, MalformedBytesAreRefusedWithoutLeaks) {
  const struct {
    const char* name;
    std::function<void(Writer&)> write;
  } cases[] = {
      {"text longer than the message",
       [](Writer& w) {
         w.U16(VT_BSTR);
         // The text promises a length of 10, but only four bytes follow.
         w.U32(10);
         w.U32(0);
       }},
      {"array counts beyond the message",
       [](Writer& w) {
         w.U16(VT_ARRAY | VT_I4);
         w.U8(1);
         w.U16(VT_I4);
         w.U16(1);
         // A thousand four-byte elements are promised, but only eight bytes follow.
         w.U32(1000);
         w.I32(0);
         w.U64(0);
       }},
      {"array counts that overflow",
       [](Writer& w) {
         w.U16(VT_ARRAY | VT_I2);
         w.U8(1);
         w.U16(VT_I2);
         w.U16(2);
         // Two dimensions of 0xFFFFFFFF elements multiply to more than 32 bits can hold, so the
         // element count must not wrap around to a small number.
         w.U32(0xFFFFFFFF);
         w.I32(0);
         w.U32(0xFFFFFFFF);
         w.I32(0);
       }},
      {"array of another element type",
       [](Writer& w) {
         w.U16(VT_ARRAY | VT_BSTR);
         w.U8(1);
         // The VARIANT says texts while the array header says I2.
         w.U16(VT_I2);
         w.U16(1);
         w.U32(1);
         w.I32(0);
         w.U16(7);
       }},
      {"array without dimensions",
       [](Writer& w) {
         w.U16(VT_ARRAY | VT_I2);
         w.U8(1);
         w.U16(VT_I2);
         w.U16(0);
       }},
      {"array of records",
       [](Writer& w) {
         w.U16(VT_ARRAY | VT_RECORD);
         w.U8(1);
         w.U16(VT_RECORD);
         w.U16(1);
       }},
      {"second text of an array cut short",
       [](Writer& w) {
         w.U16(VT_ARRAY | VT_BSTR);
         w.U8(1);
         w.U16(VT_BSTR);
         w.U16(1);
         w.U32(2);
         w.I32(0);
         // The first text is whole and the second promises 100 with nothing after it, so the
         // already decoded first element must be released on failure.
         w.Bstr(nullptr);
         w.U32(100);
         w.U32(0);
       }},
      {"variants nested too deep", [](Writer& w) { WriteNested(w, 20); }},
      {"a reference on the wire",
       [](Writer& w) {
         w.U16(VT_BYREF | VT_I4);
         w.U32(1);
       }},
      {"an unknown type", [](Writer& w) { w.U16(0x0FF0); }},
      {"a bare VT_VARIANT",
       [](Writer& w) {
         // VT_VARIANT on its own is not a value type on the wire; it is only accepted as an array
         // element type.
         w.U16(VT_VARIANT);
         w.U16(VT_EMPTY);
       }},
      {"an object where none may be",
       [](Writer& w) {
         // An exported object id reaches NoObjects, which accepts only kObjectNull.
         w.U16(VT_UNKNOWN);
         w.U8(kObjectExported);
         w.U64(1);
       }},
  };
  for (const auto& c : cases) {
    Writer w;
    c.write(w);
    const auto& frame = w.Finish();
    Reader r(frame.data() + 4, frame.size() - 4);
    NoObjects objects;
    UniqueVariant received;
    EXPECT_FALSE(DecodeVariant(r, received.get(), objects)) << c.name;
    EXPECT_EQ(received->vt, VT_EMPTY) << c.name;
  }
  // The depth bound leaves room for what programs pass: a few levels arrive.
  Writer w;
  // Three levels arrive while twenty are refused, so the depth limit lies between them.
  WriteNested(w, 3);
  const auto& frame = w.Finish();
  Reader r(frame.data() + 4, frame.size() - 4);
  NoObjects objects;
  UniqueVariant received;
  EXPECT_TRUE(DecodeVariant(r, received.get(), objects));
}

// ---- frames ----

class Frames : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    // CloseSender sets the descriptor to -1 so it is not closed a second time here.
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void SendRaw(const void* data, std::size_t size) {
    // A single write must take every byte, or the frame tests would read a partial stream.
    ASSERT_EQ(write(fds_[1], data, size), static_cast<ssize_t>(size));
  }
  void CloseSender() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

// Both frames go out in a single write, so FrameReader must split them by their length prefixes
// and give the second frame on the next call.
TEST_F(Frames, FramesSentTogetherArriveOneByOne) {
  Writer a, b;
  a.U32(1);
  b.U64(2);
  std::vector<std::uint8_t> both = a.Finish();
  const auto& second = b.Finish();
  both.insert(both.end(), second.begin(), second.end());
  SendRaw(both.data(), both.size());
  FrameReader frames;
  Reader r;
  ASSERT_EQ(frames.Next(fds_[0], &r), FrameReader::kOk);
  EXPECT_EQ(r.Take<std::uint32_t>(), 1u);
  EXPECT_TRUE(r.AtEnd());
  ASSERT_EQ(frames.Next(fds_[0], &r), FrameReader::kOk);
  EXPECT_EQ(r.Take<std::uint64_t>(), 2u);
  EXPECT_TRUE(r.AtEnd());
  CloseSender();
  // A close with no partial frame pending is reported as kClosed, not as a failure.
  EXPECT_EQ(frames.Next(fds_[0], &r), FrameReader::kClosed);
}

TEST(FrameEnds, WhatEndsAConnectionIsTold) {
  // These lengths are sent as the raw bytes of a host-order uint32 in place of a frame prefix.
  const std::uint32_t tooLong = kMaxMessage + 1, promised = 100;
  const struct {
    const char* name;
    std::string bytes;  // sent, then the sender closes
    FrameReader::Result result;
  } cases[] = {
      {"a frame longer than the limit", std::string(reinterpret_cast<const char*>(&tooLong), 4),
       FrameReader::kTooLarge},
      {"a frame cut short", std::string(reinterpret_cast<const char*>(&promised), 4) + "abc", FrameReader::kFailed},
      {"a length cut short", "ab", FrameReader::kFailed},
      {"the end between frames", "", FrameReader::kClosed},
  };
  for (const auto& c : cases) {
    int pair[2];
    // Each case needs its own pair, since its sender is closed after writing.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(write(pair[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    close(pair[1]);
    FrameReader frames;
    Reader r;
    EXPECT_EQ(frames.Next(pair[0], &r), c.result) << c.name;
    close(pair[0]);
  }
}

}  // namespace
}  // namespace com::remote
