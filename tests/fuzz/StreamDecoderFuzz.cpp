// The stream decoder over arbitrary bytes: every record type, every item
// order, cut anywhere. A visitor touches every piece so a payload pointer
// that leaves the reader's buffer is caught by AddressSanitizer.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "platform/stream/StreamDecoder.h"

namespace {

class TouchingVisitor : public vsstream::ItemVisitor {
 public:
  bool OnItemBegin(const vsstream::Item& item) override {
    sum_ += item.Name().size();
    return true;
  }
  bool OnItemData(const vsstream::Item&, uint64_t offset, const char* data, size_t size) override {
    for (size_t i = 0; i < size; ++i) sum_ += static_cast<unsigned char>(data[i]);
    sum_ += offset;
    return true;
  }
  bool OnVolHeader(const vsstream::VolHeader& header) override {
    for (uint64_t i = 0; i < header.size; ++i) sum_ += static_cast<unsigned char>(header.data[i]);
    return true;
  }
  uint64_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = vsfuzz::InputFd(data, size);
  if (fd < 0) std::abort();
  {
    vsstream::RecordReader reader(fd);
    vsstream::ItemDecoder decoder(&reader);
    TouchingVisitor visitor;
    bool ok = decoder.Run(&visitor);
    // A failed decode always says why.
    if (!ok && decoder.Error().empty()) std::abort();
  }
  ::close(fd);
  return 0;
}
