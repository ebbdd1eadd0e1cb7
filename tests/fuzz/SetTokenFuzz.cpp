// The mark a set's streams carry in their start record's job token (host/
// SetToken): whatever the parser accepts is a place in a set (1 <= k <= n,
// n >= 2) and is exactly the mark SetToken writes for it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "host/stream/SetToken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string token = vsfuzz::AsText(data, size);
  dmhost::SetPlace place;
  if (!dmhost::ParseSetToken(token, &place)) return 0;
  if (place.count < 2 || place.number < 1 || place.number > place.count) std::abort();
  if (dmhost::SetToken(place.setId, place.number, place.count) != token) std::abort();
  return 0;
}
