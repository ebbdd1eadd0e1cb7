// A monolithic sparse VMDK through the real open path: the input is written
// to a ".vmdk" file and opened as the disk reader opens it (a VMFS sparse or
// seSparse extent, which is no disk on its own, through a descriptor that
// names it as the only extent of a base disk), then its block
// map is walked and a few pieces read, as a copy would. The walk is capped
// (steps, and the span each status call may cover) so that a huge claimed
// size or one grain table shared by a whole directory costs the fuzzer
// steps, not seconds per input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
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

// A descriptor naming the input as a delta extent of `sectors` when it
// starts like one; "" otherwise.
std::string DescriptorFor(const uint8_t* data, size_t size) {
  auto le = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | (at + i < size ? data[at + i] : 0);
    return v;
  };
  const char* type = nullptr;
  uint64_t sectors = 0;
  if (size >= 4 && std::memcmp(data, "COWD", 4) == 0) {
    type = "VMFSSPARSE";
    sectors = le(12, 4);
  } else if (size >= 8 && le(0, 8) == 0xcafebabe) {
    type = "SESPARSE";
    sectors = le(16, 8);
  } else {
    return "";
  }
  return "createType=\"vmfsSparse\"\nRW " + std::to_string(std::min<uint64_t>(sectors, uint64_t{1} << 40)) + " " +
         type + " \"disk.vmdk\"\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = vsfuzz::WriteInputFile("disk.vmdk", data, size);
  if (path.empty()) std::abort();
  const std::string descriptor = DescriptorFor(data, size);
  if (!descriptor.empty()) {
    path = vsfuzz::WriteInputFile("delta.vmdk", reinterpret_cast<const uint8_t*>(descriptor.data()), descriptor.size());
    if (path.empty()) std::abort();
  }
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
