// The frames between processes of the window layer: a request as a window's process receives
// it (first byte even) and an answer as the caller receives it (first byte odd). What decodes
// must encode again to a frame that decodes to the same thing.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/windows/internal.h"

namespace {

template <class T>
using Encoder = std::vector<std::uint8_t> (*)(const T&);
template <class T>
using Decoder = bool (*)(const std::uint8_t*, std::size_t, T*);

template <class T>
void RoundTrip(const std::uint8_t* data, std::size_t size, Decoder<T> decode, Encoder<T> encode) {
  T first;
  if (!decode(data, size, &first)) return;
  const std::vector<std::uint8_t> once = encode(first);
  T second;
  if (!decode(once.data(), once.size(), &second) || encode(second) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    RoundTrip<win::Request>(data + 1, size - 1, win::DecodeRequest, win::EncodeRequest);
    win::Request request;
    if (win::DecodeRequest(data + 1, size - 1, &request)) {
      win::Payload payload;
      win::CrossesProcesses(request.message, &payload);
    }
  } else {
    RoundTrip<win::Response>(data + 1, size - 1, win::DecodeResponse, win::EncodeResponse);
  }
  return 0;
}
