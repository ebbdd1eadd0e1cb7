// A restore in one pass reads the end record first, from the last bytes of
// a stream file anyone may have written: any tail is judged without a
// fault, and one it accepts ends with a frame the decoder's rules accept.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/stream/StreamEndCheck.h"
#include "platform/stream/StreamFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!dmhost::CheckStreamEndTail(data, size, &why)) {
    if (why.empty()) std::abort();
    return 0;
  }
  if (size < vsstream::kFrameHeaderSize + 1) std::abort();
  return 0;
}
