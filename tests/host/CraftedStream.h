// Streams written item by item with the real archive writer, for what a
// reader never sends: broken sizes, odd names, extents without their disk.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/CPipelayer.h"
#include "interfaces/vsArchive.h"

namespace hosttest {

// One piece of an item: data, or (when `data` is empty) a hole of `hole` bytes.
struct Piece {
  std::string data;
  uint64_t hole = 0;
};
inline Piece Data(const std::string& data) { return Piece{data, 0}; }
inline Piece Hole(uint64_t size) { return Piece{"", size}; }

class CraftedStream {
 public:
  explicit CraftedStream(const std::string& path) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pipe_.reset(new CPipelayer(fd_));
    archive_.init(pipe_.get(), nullptr, "test");
  }
  ~CraftedStream() { close(fd_); }
  void Disk(const std::string& name, unsigned long long size, unsigned int extentSize) {
    archive_.sendFileHeader(name, size, 0, true, false, false, 0, extentSize, 0, 0, false, true, false);
    archive_.sendEOF(true, 0);
  }
  void File(const std::string& name, const std::string& data) { Item(name, data.size(), {Data(data)}); }
  // A file-collection item: a folder disk's container "\\vm\\disk" (kind 0)
  // or a node of `kind` (1 file, 2 folder, 3 link) with `data`.
  void Node(const std::string& name, int kind, const std::string& data) {
    archive_.sendFCFileHeader(name, data.size(), kind, false, false, 1, 0, 0, 1500000000, false, true, 0644, 0, 0, 0, 1,
                              0, 0, 0, 0, 0);
    if (!data.empty()) archive_.allocateAndSendDataBuffer(data.data(), data.size());
    archive_.sendEOF(true, 0);
  }
  // An item whose header says `size`, holding `pieces` in order.
  void Item(const std::string& name, unsigned long long size, const std::vector<Piece>& pieces) {
    archive_.sendFileHeader(name, size, 0, false, false, false, 0, 0, 0, 0, false, true, false);
    for (const Piece& p : pieces) {
      if (!p.data.empty()) archive_.allocateAndSendDataBuffer(p.data.data(), p.data.size());
      if (p.data.empty() && p.hole != 0) archive_.sendHole(p.hole);
    }
    archive_.sendEOF(true, 0);
  }
  void FailedFile(const std::string& name, const std::string& data) {
    archive_.sendFileHeader(name, data.size() * 2, 0, false, false, false, 0, 0, 0, 0, false, true, false);
    archive_.allocateAndSendDataBuffer(data.data(), data.size());
    archive_.sendEOF(false, 0);
  }
  // The information record of a disk, as a reader sends it before its extents.
  void DiskInfo(const std::string& vm, const std::string& disk, unsigned long long size,
                unsigned long long extentSize) {
    archive_.sendDiskInfo(vm, disk, "", 3, 0, 0, size, extentSize, 1);
  }
  void Close() {
    archive_.close(true);
    pipe_->Close(true);
  }

 private:
  int fd_;
  std::unique_ptr<CPipelayer> pipe_;
  vsSim sim_;
  vsArchive archive_{nullptr, nullptr, &sim_, ""};
};

}  // namespace hosttest
