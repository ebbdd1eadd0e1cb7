#include "platform/vdisk/ChangeRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <xxh_x86dispatch.h>
#include <xxhash.h>

namespace vdisk {
namespace {

const char kMagic[8] = {'V', 'D', 'S', 'K', 'C', 'B', 'T', '\n'};
constexpr uint32_t kVersion = 1;
constexpr size_t kFixedHeader = 44;  // magic .. key length
constexpr size_t kEntryBytes = 17;
constexpr size_t kChecksumBytes = 16;

void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void Put64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const unsigned char* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

std::string Errno(const std::string& what, const std::string& path) {
  return what + " [" + path + "]: " + std::strerror(errno);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

bool WriteAll(int fd, const std::string& data, const std::string& path, std::string* error) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = Errno("cannot write", path);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ExtentDigest DigestOf(const char* data, size_t length) {
  // Every extent read is digested: use the widest vector unit at hand.
  XXH128_hash_t h = XXH3_128bits_dispatch(data, length);
  return ExtentDigest{h.low64, h.high64};
}

bool IsUsableChangeId(const std::string& id) {
  if (id.empty() || id.size() > 200 || id[0] == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

ReadResult ReadChangeRecord(const std::string& path, ChangeRecord* record, std::string* error) {
  FdCloser f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    *error = Errno("cannot open", path);
    return errno == ENOENT ? ReadResult::kMissing : ReadResult::kUnusable;
  }
  struct stat st;
  if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "[" + path + "] is not a readable file";
    return ReadResult::kUnusable;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < kFixedHeader + kChecksumBytes) {
    *error = "[" + path + "] is too short for a change record";
    return ReadResult::kUnusable;
  }
  unsigned char head[kFixedHeader];
  if (pread(f.fd, head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head))) {
    *error = "cannot read the header of [" + path + "]";
    return ReadResult::kUnusable;
  }
  if (std::memcmp(head, kMagic, sizeof(kMagic)) != 0 || Get32(head + 8) != kVersion) {
    *error = "[" + path + "] is not a version " + std::to_string(kVersion) + " change record";
    return ReadResult::kUnusable;
  }
  const uint64_t count = Get64(head + 32);
  const uint32_t keyBytes = Get32(head + 40);
  const uint64_t rest = size - kFixedHeader - kChecksumBytes;
  if (keyBytes > kMaxDiskKeyBytes || keyBytes > rest || (rest - keyBytes) / kEntryBytes != count ||
      (rest - keyBytes) % kEntryBytes != 0) {
    *error = "[" + path + "] has a size that does not match its extent count";
    return ReadResult::kUnusable;
  }
  std::string data(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pread(f.fd, &data[done], data.size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      *error = "cannot read [" + path + "]";
      return ReadResult::kUnusable;
    }
    done += static_cast<size_t>(n);
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  XXH128_hash_t sum = XXH3_128bits(data.data(), data.size() - kChecksumBytes);
  const unsigned char* stored = p + data.size() - kChecksumBytes;
  if (Get64(stored) != sum.low64 || Get64(stored + 8) != sum.high64) {
    *error = "[" + path + "] fails its checksum";
    return ReadResult::kUnusable;
  }
  record->extentSize = Get64(head + 16);
  record->diskSize = Get64(head + 24);
  record->diskKey.assign(data, kFixedHeader, keyBytes);
  record->states.resize(static_cast<size_t>(count));
  record->digests.resize(static_cast<size_t>(count));
  const unsigned char* e = p + kFixedHeader + keyBytes;
  for (uint64_t i = 0; i < count; ++i, e += kEntryBytes) {
    if (e[0] > ChangeRecord::kDigest) {
      *error = "[" + path + "] holds an unknown state for extent " + std::to_string(i + 1);
      return ReadResult::kUnusable;
    }
    record->states[i] = e[0];
    record->digests[i] = ExtentDigest{Get64(e + 1), Get64(e + 9)};
  }
  return ReadResult::kOk;
}

bool WriteChangeRecord(const std::string& path, const ChangeRecord& record, std::string* error) {
  if (record.diskKey.size() > kMaxDiskKeyBytes || record.digests.size() != record.states.size()) {
    *error = "change record for [" + path + "] is malformed";
    return false;
  }
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  FdCloser f{open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.fd < 0) {
    *error = Errno("cannot create", temp);
    return false;
  }
  auto state = std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)>(XXH3_createState(), XXH3_freeState);
  if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) {
    *error = "cannot start the checksum of [" + path + "]";
    unlink(temp.c_str());
    return false;
  }
  std::string chunk;
  chunk.append(kMagic, sizeof(kMagic));
  Put32(&chunk, kVersion);
  Put32(&chunk, 0);
  Put64(&chunk, record.extentSize);
  Put64(&chunk, record.diskSize);
  Put64(&chunk, record.states.size());
  Put32(&chunk, static_cast<uint32_t>(record.diskKey.size()));
  chunk += record.diskKey;
  bool ok = true;
  for (size_t i = 0; ok && i <= record.states.size(); ++i) {
    if (i < record.states.size()) {
      chunk.push_back(static_cast<char>(record.states[i]));
      const bool digest = record.states[i] == ChangeRecord::kDigest;
      Put64(&chunk, digest ? record.digests[i].low : 0);
      Put64(&chunk, digest ? record.digests[i].high : 0);
    }
    if (chunk.size() >= (1 << 20) || i == record.states.size()) {
      XXH3_128bits_update(state.get(), chunk.data(), chunk.size());
      ok = WriteAll(f.fd, chunk, temp, error);
      chunk.clear();
    }
  }
  if (ok) {
    XXH128_hash_t sum = XXH3_128bits_digest(state.get());
    Put64(&chunk, sum.low64);
    Put64(&chunk, sum.high64);
    ok = WriteAll(f.fd, chunk, temp, error);
  }
  if (ok && fsync(f.fd) != 0) {
    *error = Errno("cannot sync", temp);
    ok = false;
  }
  int fd = f.fd;
  f.fd = -1;
  if (close(fd) != 0 && ok) {
    *error = Errno("cannot close", temp);
    ok = false;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    *error = Errno("cannot rename [" + temp + "] to", path);
    ok = false;
  }
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace vdisk
