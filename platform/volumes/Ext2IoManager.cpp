/*
 * Lets libext2fs read from a ByteSource as if it were a device. OpenReadOnly registers the source
 * under a fresh name, and OpenChannel takes it out of the registry and binds it to a new channel.
 * From then on the library's reads arrive in ReadBlocks64, which checks the range, tries the
 * channel's cache and falls back to the source. The registry is shared by all threads and guarded
 * by a mutex, while a channel's state has no lock and belongs to one thread at a time.
 */
#include "platform/volumes/Ext2IoManager.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace volumes {

namespace {

// libext2fs reads metadata one block at a time and reads the same blocks
// again and again (a folder's block for every name looked up in it, an
// inode table block for each of its inodes); the volume never changes while
// it is open, so the last blocks read are kept.
constexpr size_t kCachedBlocks = 64;

// UINT64_MAX marks a slot that holds nothing. Slots start with used at 0, below any clock value
// handed out, so unfilled slots are taken before a filled one is replaced.
struct CachedBlock {
  uint64_t block = UINT64_MAX;
  uint64_t used = 0;
  std::vector<char> bytes;
};

// The private state of one channel, freed by CloseChannel. The source is borrowed and must stay
// alive until then.
struct ChannelState {
  ByteSource* source = nullptr;
  std::string lastError;
  struct struct_io_stats stats = {};
  std::vector<CachedBlock> cache = std::vector<CachedBlock>(kCachedBlocks);
  uint64_t clock = 0;
};

CachedBlock* CachedOf(ChannelState* state, uint64_t block) {
  for (CachedBlock& c : state->cache) {
    if (c.block == block) return &c;
  }
  return nullptr;
}

// Replaces the least recently used slot. Once 64 different blocks are held, a 65th evicts the one
// with the lowest clock value. Call it only after CachedOf found nothing, or a block would take
// two slots.
void Remember(ChannelState* state, uint64_t block, const void* data, size_t bytes) {
  CachedBlock* oldest = &state->cache[0];
  for (CachedBlock& c : state->cache) {
    if (c.used < oldest->used) oldest = &c;
  }
  oldest->block = block;
  oldest->used = ++state->clock;
  oldest->bytes.assign(static_cast<const char*>(data), static_cast<const char*>(data) + bytes);
}

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
// Hold RegistryMutex() while using the map.
std::map<std::string, ByteSource*>& Registry() {
  static std::map<std::string, ByteSource*> registry;
  return registry;
}

ChannelState* State(io_channel channel) { return static_cast<ChannelState*>(channel->private_data); }

// The entry is erased on opening, so a name works once and the registry keeps no pointer to a
// source that may be destroyed later.
errcode_t OpenChannel(const char* name, int flags, io_channel* channel) {
  if (!name) return EXT2_ET_BAD_DEVICE_NAME;
  if (flags & IO_FLAG_RW) return EROFS;
  ByteSource* source = nullptr;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto it = Registry().find(name);
    if (it == Registry().end()) return EXT2_ET_BAD_DEVICE_NAME;
    source = it->second;
    Registry().erase(it);
  }
  auto* state = new ChannelState();
  state->source = source;
  // The two counters are bytes read and bytes written; the second stays 0 here.
  state->stats.num_fields = 2;
  auto* io = new struct_io_channel();
  io->magic = EXT2_ET_MAGIC_IO_CHANNEL;
  io->manager = ByteSourceIoManager();
  io->name = new char[std::strlen(name) + 1];
  std::strcpy(io->name, name);
  // A starting value; libext2fs calls SetBlockSize once the superblock has told it the real size.
  io->block_size = 1024;
  io->refcount = 1;
  io->private_data = state;
  *channel = io;
  return 0;
}

// A channel can be shared by several holders, so it is freed with the last reference.
errcode_t CloseChannel(io_channel channel) {
  if (--channel->refcount > 0) return 0;
  delete State(channel);
  delete[] channel->name;
  delete channel;
  return 0;
}

errcode_t SetBlockSize(io_channel channel, int size) {
  if (size <= 0) return EXT2_ET_INVALID_ARGUMENT;
  channel->block_size = size;
  // Cached blocks are keyed by number, and the number's meaning changes with the size: block 1 is
  // byte 1024 with 1024-byte blocks but byte 4096 with 4096-byte blocks.
  for (CachedBlock& c : State(channel)->cache) c.block = UINT64_MAX;
  return 0;
}

errcode_t ReadBlocks64(io_channel channel, unsigned long long block, int count, void* data) {
  ChannelState* state = State(channel);
  // A negative count is a length in bytes, the convention of every manager.
  const uint64_t bytes = count < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(count))
                                   : static_cast<uint64_t>(count) * static_cast<uint64_t>(channel->block_size);
  const uint64_t blockSize = static_cast<uint64_t>(channel->block_size);
  // The division rules out an overflow in block * blockSize before the product is formed; a
  // wrapped product could pass the range check and read the wrong place.
  if (block > UINT64_MAX / blockSize || !RangeInside(block * blockSize, bytes, state->source->Size())) {
    state->lastError = state->source->Name() + ": the file system asks for " + std::to_string(bytes) +
                       " bytes at block " + std::to_string(block) + " (of " + std::to_string(blockSize) +
                       " bytes), beyond the volume's end (" + std::to_string(state->source->Size()) + " bytes)";
    // On failure the buffer is cleared, so the library never sees leftover bytes in it.
    std::memset(data, 0, bytes);
    return EXT2_ET_SHORT_READ;
  }
  // Only single-block reads use the cache. Longer reads and byte-length reads go to the source,
  // which keeps each slot exactly one block long.
  const bool oneBlock = count == 1;
  if (oneBlock) {
    if (CachedBlock* c = CachedOf(state, block)) {
      std::memcpy(data, c->bytes.data(), bytes);
      c->used = ++state->clock;
      return 0;
    }
  }
  if (!state->source->Read(block * blockSize, data, bytes, &state->lastError)) {
    std::memset(data, 0, bytes);
    return EXT2_ET_SHORT_READ;
  }
  if (oneBlock) Remember(state, block, data, bytes);
  state->stats.bytes_read += bytes;
  return 0;
}

errcode_t ReadBlocks(io_channel channel, unsigned long block, int count, void* data) {
  return ReadBlocks64(channel, block, count, data);
}

errcode_t WriteBlocks64(io_channel, unsigned long long, int, const void*) { return EROFS; }
errcode_t WriteBlocks(io_channel, unsigned long, int, const void*) { return EROFS; }
errcode_t WriteBytes(io_channel, unsigned long, int, const void*) { return EROFS; }
// Succeeds because there is never anything waiting to be written.
errcode_t Flush(io_channel) { return 0; }
errcode_t SetOption(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }

// Hands out a pointer into the channel's state, valid until the channel is closed.
errcode_t GetStats(io_channel channel, io_stats* stats) {
  *stats = &State(channel)->stats;
  return 0;
}

struct struct_io_manager MakeManager() {
  struct struct_io_manager m = {};
  m.magic = EXT2_ET_MAGIC_IO_MANAGER;
  m.name = "volume byte source";
  m.open = OpenChannel;
  m.close = CloseChannel;
  m.set_blksize = SetBlockSize;
  m.read_blk = ReadBlocks;
  m.write_blk = WriteBlocks;
  m.flush = Flush;
  m.write_byte = WriteBytes;
  m.set_option = SetOption;
  m.get_stats = GetStats;
  m.read_blk64 = ReadBlocks64;
  m.write_blk64 = WriteBlocks64;
  return m;
}

}  // namespace

// There is one manager object for the whole process. Its address serves as an identity that
// LastReadError compares against.
io_manager ByteSourceIoManager() {
  static struct struct_io_manager manager = MakeManager();
  return &manager;
}

IoRegistration::IoRegistration(ByteSource* source) {
  static uint64_t next = 0;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  name_ = "bytesource:" + std::to_string(++next);
  Registry()[name_] = source;
}

// Does nothing when the open already took the entry.
IoRegistration::~IoRegistration() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(name_);
}

std::string LastReadError(io_channel channel) {
  // private_data has our type only on channels this manager opened, so the check must come before
  // the cast.
  if (!channel || channel->manager != ByteSourceIoManager()) return "";
  return State(channel)->lastError;
}

errcode_t OpenReadOnly(ByteSource* source, ext2_filsys* fs) {
  static std::once_flag once;
  std::call_once(once, [] { initialize_ext2_error_table(); });
  // The registration must live across the open call. If the open fails before reaching
  // OpenChannel, the destructor removes the entry.
  IoRegistration registration(source);
  *fs = nullptr;
  return ext2fs_open2(registration.name().c_str(), nullptr, EXT2_FLAG_64BITS | EXT2_FLAG_SKIP_MMP, 0, 0,
                      ByteSourceIoManager(), fs);
}

}  // namespace volumes
