/*
 * Reads a disk of a stream as one flat range of bytes, following its incremental copies back to
 * the full one. StreamLibrary keeps a list of slots, opens a slot's stream when a search first
 * reaches it, and finds the disk that carries a change id. StreamDiskSource::Open uses that search
 * to build chain_ and refuses a chain it cannot finish. Read then walks chain_ through ReadLink,
 * which takes spans from its own link and hands the gaps to the next. The slots sit behind a
 * mutex; chain_ does not change after Open.
 */
#include "platform/streamsource/StreamDiskSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/stream/StreamFormat.h"

namespace streamsource {

bool LooksLikeStream(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_NOFOLLOW makes it fail
  // on a link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  unsigned char h[vsstream::kFrameHeaderSize];
  // The tests run left to right, so h is compared only after a full header was read into it. The
  // start record's payload is not looked at.
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, h, sizeof(h), 0) == sizeof(h) &&
                  std::memcmp(h, vsstream::kFrameMagic, 4) == 0 &&
                  vsstream::HeaderCheck(h) == vsstream::GetLE32(h + 16) &&
                  vsstream::GetLE16(h + 4) == vsstream::TypeCode(vsstream::RecordType::kStart);
  ::close(fd);
  return ok;
}

void StreamLibrary::AddStream(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Slot& s : slots_) {
    // Paths compare as text, so one file under two spellings takes two slots.
    if (s.path == path) return;
  }
  Slot slot;
  slot.path = path;
  slots_.push_back(slot);
}

void StreamLibrary::AddOpen(std::shared_ptr<IndexedStream> stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot& s : slots_) {
    if (s.path == stream->Path()) {
      // Replaces whatever the slot held; tried then keeps FindByChangeId from opening the path a
      // second time.
      s.stream = stream;
      s.tried = true;
      return;
    }
  }
  Slot slot;
  // The path is taken before the move below empties stream.
  slot.path = stream->Path();
  slot.stream = std::move(stream);
  slot.tried = true;
  slots_.push_back(slot);
}

bool StreamLibrary::AddFolder(const std::string& dir, std::string* error) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *error = "cannot read the folder " + dir + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  ::closedir(d);
  // readdir gives names in no set order, and slot order decides which stream wins when two hold
  // the same disk and change id.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = (dir == "/" ? "" : dir) + "/" + name;
    // AddStream locks mutex_ itself, so this method must not hold it: one thread cannot lock a
    // std::mutex twice.
    if (LooksLikeStream(path)) AddStream(path);
  }
  return true;
}

std::vector<std::string> StreamLibrary::Paths() const {
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mutex_));
  std::vector<std::string> out;
  for (const Slot& s : slots_) out.push_back(s.path);
  return out;
}

bool StreamLibrary::FindByChangeId(const std::string& vm, const std::string& diskName, const std::string& changeId,
                                   std::shared_ptr<IndexedStream>* stream, uint64_t* diskIndex,
                                   std::vector<std::string>* notes) {
  // Held while streams are opened, so other callers may wait long, but two threads cannot open the
  // same slot twice.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::shared_ptr<IndexedStream>, uint64_t>> others;
  for (Slot& slot : slots_) {
    if (!slot.tried) {
      // Set before the open, so a stream that fails is not tried again; its error goes to the
      // notes of the call that tried it.
      slot.tried = true;
      std::string note;
      slot.stream = IndexedStream::Open(slot.path, &note, &slot.error);
      if (notes && !note.empty()) notes->push_back(note);
      if (!slot.stream && notes) notes->push_back(slot.error);
    }
    if (!slot.stream) continue;
    const StreamIndex& index = slot.stream->Index();
    for (uint64_t i = 0; i < index.DiskCount(); ++i) {
      const DiskEntry d = index.Disk(i);
      if (!(d.flags & kDiskCompleted) || d.vm != vm || d.changeId != changeId || changeId.empty()) continue;
      if (d.name == diskName) {
        *stream = slot.stream;
        *diskIndex = i;
        return true;
      }
      // Kept as a fallback while the search goes on, since an exact name in a later slot still
      // wins. With two such disks nothing tells which one is the base, and the search fails.
      others.emplace_back(slot.stream, i);
    }
  }
  if (others.size() == 1) {
    *stream = others[0].first;
    *diskIndex = others[0].second;
    return true;
  }
  return false;
}

std::unique_ptr<StreamDiskSource> StreamDiskSource::Open(std::shared_ptr<IndexedStream> stream, uint64_t diskIndex,
                                                         StreamLibrary* library, std::string* error) {
  std::unique_ptr<StreamDiskSource> source(new StreamDiskSource());
  if (diskIndex >= stream->Index().DiskCount()) {
    *error = stream->Path() + ": no such disk in its index";
    return nullptr;
  }
  ChainLink link;
  link.stream = std::move(stream);
  link.diskIndex = diskIndex;
  link.disk = link.stream->Index().Disk(diskIndex);
  // Size and name come from the first link alone; a base of another size does not change them.
  source->size_ = link.disk.size;
  source->name_ = link.stream->Path() + ":" + link.disk.vm + "/" + link.disk.name;
  std::set<std::string> seen;
  while (true) {
    const DiskEntry& d = link.disk;
    const std::string what = "disk \"" + d.name + "\" of VM " + d.vm + " in " + link.stream->Path();
    if (d.flags & kDiskUnordered) {
      *error = what + ": its extents are not in order in the stream; restore the stream to read it";
      return nullptr;
    }
    if (d.startExtent > 1) {
      *error = what + " is the rest of a stopped copy (from extent " + std::to_string(d.startExtent) +
               "): its first extents are in the stopped stream, which no change id names; restore both in turn to "
               "read it";
      return nullptr;
    }
    const std::string base = d.baseChangeId;
    source->chain_.push_back(link);
    if (base.empty()) break;
    // A change id met twice means a loop. A chain of 4096 links passes if the last one has no
    // base, because the loop has then already ended; a base named by the 4096th link is refused.
    if (!seen.insert(base).second || source->chain_.size() >= kMaxChainLinks) {
      *error = what + ": its chain of bases loops or is longer than " + std::to_string(kMaxChainLinks) + " links";
      return nullptr;
    }
    std::vector<std::string> notes;
    ChainLink next;
    if (!library || !library->FindByChangeId(d.vm, d.name, base, &next.stream, &next.diskIndex, &notes)) {
      *error = what + " holds the changes since change id " + base +
               ": no stream given holds that change id of the disk (name its stream with --base FILE or its folder "
               "with --search DIR)";
      for (const std::string& n : notes) *error += "; " + n;
      return nullptr;
    }
    next.disk = next.stream->Index().Disk(next.diskIndex);
    // Overwrites the entry d refers to, so this stays the last step of the round; chain_ holds its
    // own copy of the link.
    link = next;
  }
  return source;
}

bool StreamDiskSource::Read(uint64_t offset, void* buffer, size_t length, std::string* error) {
  // ReadLink adds offset and length without a check of its own and relies on this one.
  if (!volumes::RangeInside(offset, length, size_)) {
    *error = name_ + ": read of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
             " is outside the disk's " + std::to_string(size_) + " bytes";
    return false;
  }
  return ReadLink(0, offset, static_cast<char*>(buffer), length, error);
}

// Bytes [offset, offset + length) as link `link` of the chain has them:
// its own spans, what lies between them from the next link (zeros after
// the last), zeros past its size.
bool StreamDiskSource::ReadLink(size_t link, uint64_t offset, char* buffer, uint64_t length, std::string* error) const {
  const ChainLink& l = chain_[link];
  const StreamIndex& index = l.stream->Index();
  const uint64_t spansEnd = l.disk.firstSpan + l.disk.spanCount;
  const uint64_t end = offset + length;
  uint64_t pos = offset;
  uint64_t i = index.FindSpan(l.disk, pos);
  // Example: spans [0, 64) and [128, 192), disk size 256, read of 128 bytes at 32. Bytes 32 to 64
  // come from the first span, 64 to 128 from the next link, 128 to 160 from the second span.
  while (pos < end) {
    char* out = buffer + (pos - offset);
    // Returns without asking the next link, so what a larger base holds past this link's size does
    // not show through.
    if (pos >= l.disk.size) {
      std::memset(out, 0, static_cast<size_t>(end - pos));
      return true;
    }
    const uint64_t limit = std::min(end, l.disk.size);
    uint64_t gapEnd = limit;
    if (i < spansEnd) {
      const PieceEntry span = index.Span(i);
      if (span.offset <= pos) {
        const uint64_t n = std::min(limit, span.End()) - pos;
        if (!l.stream->ReadPiece(span, pos - span.offset, out, static_cast<size_t>(n), error)) {
          *error += " (disk \"" + l.disk.name + "\", bytes " + std::to_string(span.offset) + " to " +
                    std::to_string(span.End()) + ")";
          return false;
        }
        pos += n;
        if (pos >= span.End()) ++i;
        continue;
      }
      gapEnd = std::min(limit, span.offset);
    }
    if (link + 1 < chain_.size()) {
      if (!ReadLink(link + 1, pos, out, gapEnd - pos, error)) return false;
    } else {
      std::memset(out, 0, static_cast<size_t>(gapEnd - pos));
    }
    pos = gapEnd;
  }
  return true;
}

}  // namespace streamsource
