/*
 * Buffers the sections of an index in temporary files and assembles them into one finished file.
 * Each SectionFile needs Create first, then any number of Append calls; WriteIndexFile flushes
 * what is still buffered and reads the sections back through their descriptors. The header goes in
 * last because its offsets and checksums depend on the sections. Until the final rename, a failure
 * leaves whatever stood at the index path untouched.
 */
#include "platform/streamsource/IndexFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/stream/FdIo.h"
#include "platform/stream/StreamFormat.h"
#include "platform/streamsource/StreamIndexFormat.h"

namespace streamsource {

namespace {

constexpr size_t kBufferSize = 1u << 20;

// Loops because write may take fewer bytes than asked. EINTR is retried, and a return of 0 is
// reported as EIO, since errno says nothing then and the loop could spin forever.
bool WriteAll(int fd, const void* bytes, size_t length, std::string* why) {
  const char* p = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = "cannot write the index: " + vsstream::ErrnoText(n < 0 ? errno : EIO);
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// "idx" gives ".", "/idx" gives "/", and "/a/idx" gives "/a".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

SectionFile::~SectionFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SectionFile::Create(const std::string& dir, std::string* why) {
  // Opened for reading too, because WriteIndexFile reads the section back through this same
  // descriptor.
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // A file system without O_TMPFILE: a named temporary, unlinked at once.
    std::string name = dir + "/.dmhost-index-section-XXXXXX";
    // mkostemp overwrites the X's in place, so it needs a writable copy including the terminating
    // NUL.
    std::unique_ptr<char[]> buf(new char[name.size() + 1]);
    std::memcpy(buf.get(), name.c_str(), name.size() + 1);
    fd_ = ::mkostemp(buf.get(), O_CLOEXEC);
    if (fd_ >= 0) ::unlink(buf.get());
  }
  if (fd_ < 0) {
    *why = "cannot create a temporary file in " + dir + ": " + vsstream::ErrnoText(errno);
    return false;
  }
  buffer_.reserve(kBufferSize);
  return true;
}

// Bytes that would overflow the buffer push the buffered ones out first, which keeps the file in
// append order. A block larger than the whole buffer then goes straight to the file.
bool SectionFile::Append(const void* bytes, size_t length, std::string* why) {
  if (buffer_.size() + length > kBufferSize && !Flush(why)) return false;
  if (length > kBufferSize) {
    if (!WriteAll(fd_, bytes, length, why)) return false;
  } else {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    buffer_.insert(buffer_.end(), p, p + length);
  }
  // Counts buffered bytes as well as written ones, so Size() can run ahead of the file until
  // Flush.
  size_ += length;
  return true;
}

bool SectionFile::Flush(std::string* why) {
  if (buffer_.empty()) return true;
  if (!WriteAll(fd_, buffer_.data(), buffer_.size(), why)) return false;
  buffer_.clear();
  return true;
}

// The header must already hold at least kIndexHeaderSize bytes, and offsetFields needs an entry
// for every section. The sections must have been created and stay open throughout.
bool WriteIndexFile(const std::string& indexPath, std::vector<unsigned char>* header,
                    const std::vector<SectionFile*>& sections, const std::vector<size_t>& offsetFields,
                    std::string* why) {
  static std::atomic<unsigned> counter{0};
  // The temporary sits in the index's own folder so the rename stays within one file system. The
  // process id and counter keep concurrent writers apart, and O_EXCL refuses a leftover of the
  // same name.
  const std::string temp = FolderOf(indexPath) + "/." + BaseOf(indexPath) + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter++);
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    *why = "cannot create " + temp + ": " + vsstream::ErrnoText(errno);
    return false;
  }
  auto fail = [&]() {
    ::close(out);
    ::unlink(temp.c_str());
    return false;
  };
  // Offsets first: sections follow the header in order, each 8-aligned.
  uint64_t at = kIndexHeaderSize;
  for (size_t i = 0; i < sections.size(); ++i) {
    vsstream::PutLE64(header->data() + offsetFields[i], at);
    // Rounds up to a multiple of 8: a size of 13 advances by (13 + 7) & ~7 = 16, while 16 stays
    // 16.
    at += (sections[i]->Size() + 7) & ~uint64_t(7);
  }
  if (::lseek(out, kIndexHeaderSize, SEEK_SET) < 0) return fail();
  XXH3_state_t* state = XXH3_createState();
  if (!state) return (*why = "out of memory"), fail();
  XXH3_64bits_reset(state);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kBufferSize]);
  for (size_t i = 0; i < sections.size(); ++i) {
    // The read below sees only what has reached the file, so the buffered tail must go out first.
    if (!sections[i]->Flush(why)) return XXH3_freeState(state), fail();
    uint64_t done = 0;
    const uint64_t size = sections[i]->Size();
    while (done < size) {
      const size_t want = static_cast<size_t>(size - done < kBufferSize ? size - done : kBufferSize);
      ssize_t got = ::pread(sections[i]->fd(), buf.get(), want, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        *why = "cannot read back a temporary section: " + vsstream::ErrnoText(got < 0 ? errno : EIO);
        return XXH3_freeState(state), fail();
      }
      XXH3_64bits_update(state, buf.get(), static_cast<size_t>(got));
      if (!WriteAll(out, buf.get(), static_cast<size_t>(got), why)) return XXH3_freeState(state), fail();
      done += static_cast<uint64_t>(got);
    }
    // The padding is hashed as well as written, so the body checksum covers every byte after the
    // header. A size of 13 gets 3 zero bytes.
    const size_t pad = static_cast<size_t>(((size + 7) & ~uint64_t(7)) - size);
    if (pad) {
      const unsigned char zeros[8] = {};
      XXH3_64bits_update(state, zeros, pad);
      if (!WriteAll(out, zeros, pad, why)) return XXH3_freeState(state), fail();
    }
  }
  vsstream::PutLE64(header->data() + header::kBodyChecksum, XXH3_64bits_digest(state));
  XXH3_freeState(state);
  // Hashes the header bytes ahead of its own field, so it has to come after the offsets and the
  // body checksum are filled in.
  vsstream::PutLE64(header->data() + header::kHeaderChecksum, XXH3_64bits(header->data(), header::kHeaderChecksum));
  if (::pwrite(out, header->data(), kIndexHeaderSize, 0) != static_cast<ssize_t>(kIndexHeaderSize)) {
    *why = "cannot write the index header: " + vsstream::ErrnoText(errno);
    return fail();
  }
  // Synced before the rename, so the index name is not given to contents that have yet to reach
  // the disk.
  if (::fsync(out) != 0 || ::close(out) != 0) {
    *why = "cannot write " + temp + ": " + vsstream::ErrnoText(errno);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), indexPath.c_str()) != 0) {
    *why = "cannot rename " + temp + " to " + indexPath + ": " + vsstream::ErrnoText(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace streamsource
