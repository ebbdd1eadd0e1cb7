// A monolithic sparse VMDK through the real open path: the input is written
// to a ".vmdk" file and opened as the disk reader opens it, then its block
// map is walked and a few pieces read, as a copy would. The walk is capped
// (steps, and the span each status call may cover) so that a huge claimed
// size or one grain table shared by a whole directory costs the fuzzer
// steps, not seconds per input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzInput.h"
#include "platform/vdisk/ImageFormat.h"

namespace {

constexpr int kMaxSteps = 64;
constexpr size_t kMaxRead = 64 * 1024;
constexpr uint64_t kMaxSpan = 1 << 20;

void Walk(vdisk::Image* image, uint64_t from, std::vector<char>* buffer) {
  std::string error;
  uint64_t offset = from;
  for (int step = 0; step < kMaxSteps && offset < image->size; ++step) {
    uint64_t length = 0;
    bool allocated = false;
    const uint64_t max = std::min(image->size - offset, kMaxSpan);
    if (!image->BlockStatus(offset, max, &length, &allocated, &error)) return;
    if (length == 0 || length > max) std::abort();  // the contract: 1..max
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, kMaxRead));
    if (allocated && !image->Read(offset, buffer->data(), piece, &error)) return;
    offset += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = vsfuzz::WriteInputFile("disk.vmdk", data, size);
  if (path.empty()) std::abort();
  vdisk::Image image;
  std::string error;
  if (!vdisk::OpenImage("", path, &image, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::vector<char> buffer(kMaxRead);
  Walk(&image, 0, &buffer);
  // The far end of the disk, where a claimed size outruns the tables.
  if (image.size > kMaxRead) Walk(&image, image.size - kMaxRead, &buffer);
  return 0;
}
