// The output side of the index builder: sections gathered in unlinked
// temporary files while the pass runs, then joined behind the header into
// the index file under a temporary name and renamed over the index.
// Failures are false with the reason; nothing throws; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace streamsource {

// Appends bytes to an unlinked temporary file in a folder, through a
// buffer.
class SectionFile {
 public:
  SectionFile() = default;
  ~SectionFile();
  SectionFile(const SectionFile&) = delete;
  SectionFile& operator=(const SectionFile&) = delete;

  [[nodiscard]] bool Create(const std::string& dir, std::string* why);
  [[nodiscard]] bool Append(const void* bytes, size_t length, std::string* why);
  // Bytes appended so far.
  uint64_t Size() const { return size_; }
  [[nodiscard]] bool Flush(std::string* why);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::vector<unsigned char> buffer_;
  uint64_t size_ = 0;
};

// Writes `header` and then the sections, in order, each padded to 8 bytes,
// into `indexPath` (a temporary name beside it, renamed over it once whole
// and synced). `header` is completed here: the sections' offsets go into
// the fields `offsetFields` name (one per section; the count field follows
// each offset field, except for the last section, whose field gets its
// byte size), then the body and header checksums.
[[nodiscard]] bool WriteIndexFile(const std::string& indexPath, std::vector<unsigned char>* header,
                                  const std::vector<SectionFile*>& sections, const std::vector<size_t>& offsetFields,
                                  std::string* why);

}  // namespace streamsource
