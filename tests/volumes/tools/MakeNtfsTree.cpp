// make-ntfs-tree: copies a host folder tree into an NTFS image made by
// mkntfs, through libntfs-3g on the image file (no mount, no root rights):
// the test images need folders, which ntfscp cannot make. Regular files keep
// their holes (all-zero 64 KiB blocks are not written into a file first
// grown to its size, so they stay sparse runs) and their times; links and
// special files are left out, as NTFS has no such thing to hold them.
//
//   make-ntfs-tree IMAGE SOURCE [--compress REL]... [--stream REL:NAME:TEXT]... [--reparse REL]...
//                  [--hidden REL]... [--link REL:NEWREL]... [--self-entry REL:NAME]...
//
// --compress marks the folder REL compressed before its files are written,
// so libntfs-3g writes them compressed; --stream adds a named data stream to
// REL; --reparse puts a symbolic-link reparse point on REL; --hidden marks
// REL hidden and system, as Windows marks its own files. The last two
// make what only a damaged or hand-made volume holds, after the tree is
// copied: --link gives REL (a folder too) a second name NEWREL, so a folder
// is reachable twice; --self-entry adds an entry NAME to folder REL's index
// that names REL itself.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

// libntfs-3g's headers include what they need only when told it is there,
// declare C functions without saying so, and define min and max as
// macros: they come last.
#define HAVE_STDARG_H 1
#define HAVE_TIME_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_STDINT_H 1
#define HAVE_STDDEF_H 1
// clang-format off
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/index.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/ntfstime.h>
#include <ntfs-3g/reparse.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
// clang-format on
#undef min
#undef max

namespace {

struct Options {
  std::set<std::string> compress;
  std::multimap<std::string, std::pair<std::string, std::string>> streams;
  std::set<std::string> reparse;
  std::set<std::string> hidden;
  std::vector<std::pair<std::string, std::string>> links;
  std::vector<std::pair<std::string, std::string>> selfEntries;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "make-ntfs-tree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::vector<ntfschar> Utf16(const std::string& text) {
  ntfschar* out = nullptr;
  const int n = ntfs_mbstoucs(text.c_str(), &out);
  if (n < 0) Die("cannot convert [" + text + "]");
  std::vector<ntfschar> v(out, out + n);
  std::free(out);
  return v;
}

void SetTimes(ntfs_inode* ni, const struct stat& st) {
  ni->last_data_change_time = timespec2ntfs(st.st_mtim);
  ni->last_access_time = timespec2ntfs(st.st_atim);
  ni->last_mft_change_time = timespec2ntfs(st.st_mtim);
  ni->creation_time = timespec2ntfs(st.st_mtim);
  NInoSetDirty(ni);
  NInoFileNameSetDirty(ni);
}

void WriteData(ntfs_inode* ni, const std::string& source, off_t size) {
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (!na) Die(source + ": open $DATA");
  FILE* in = std::fopen(source.c_str(), "rb");
  if (!in) Die(source);
  std::vector<char> block(65536);
  std::vector<char> zeros(block.size(), 0);
  // Grown first, so a block left unwritten is a hole where NTFS can have one.
  if (size > 0 && ntfs_attr_truncate(na, size) != 0) Die(source + ": grow");
  for (off_t at = 0; at < size;) {
    const size_t n = std::fread(block.data(), 1, block.size(), in);
    if (n == 0) Die(source + ": short read");
    if (std::memcmp(block.data(), zeros.data(), n) != 0 &&
        ntfs_attr_pwrite(na, at, static_cast<s64>(n), block.data()) != static_cast<s64>(n)) {
      Die(source + ": write");
    }
    at += static_cast<off_t>(n);
  }
  std::fclose(in);
  ntfs_attr_close(na);
}

void AddStream(ntfs_inode* ni, const std::string& name, const std::string& text) {
  std::vector<ntfschar> uname = Utf16(name);
  if (ntfs_attr_add(ni, AT_DATA, uname.data(), static_cast<u8>(uname.size()), reinterpret_cast<const u8*>(text.data()),
                    static_cast<s64>(text.size())) != 0) {
    Die("stream " + name);
  }
}

void AddReparsePoint(ntfs_inode* ni, const std::string& rel) {
  // A symbolic link's reparse data: substitute and print name, relative.
  std::vector<ntfschar> target = Utf16("target-of-" + rel);
  const uint16_t bytes = static_cast<uint16_t>(target.size() * 2);
  std::vector<uint8_t> data(8 + 12 + 2u * bytes, 0);
  auto put16 = [&](size_t at, uint16_t v) {
    data[at] = v & 0xff;
    data[at + 1] = v >> 8;
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xffff);
    put16(at + 2, v >> 16);
  };
  put32(0, 0xA000000C);
  put16(4, static_cast<uint16_t>(data.size() - 8));
  put16(8, 0);
  put16(10, bytes);
  put16(12, bytes);
  put16(14, bytes);
  put32(16, 1);  // relative
  std::memcpy(&data[20], target.data(), bytes);
  std::memcpy(&data[20 + bytes], target.data(), bytes);
  if (ntfs_set_ntfs_reparse_data(ni, reinterpret_cast<const char*>(data.data()), data.size(), 0) != 0) {
    Die(rel + ": reparse point");
  }
}

void CopyFolder(ntfs_inode* dir, const std::string& source, const std::string& rel, const Options& options) {
  DIR* d = opendir(source.c_str());
  if (!d) Die(source);
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = source + "/" + name;
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) Die(path);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    std::vector<ntfschar> uname = Utf16(name);
    ntfs_inode* ni =
        ntfs_create(dir, 0, uname.data(), static_cast<u8>(uname.size()), S_ISDIR(st.st_mode) ? S_IFDIR : S_IFREG);
    if (!ni) Die(path + ": create");
    if (S_ISDIR(st.st_mode)) {
      if (options.compress.count(childRel)) {
        ni->flags = static_cast<FILE_ATTR_FLAGS>(ni->flags | FILE_ATTR_COMPRESSED);
        NInoSetDirty(ni);
      }
      CopyFolder(ni, path, childRel, options);
    } else {
      WriteData(ni, path, st.st_size);
    }
    auto streams = options.streams.equal_range(childRel);
    for (auto it = streams.first; it != streams.second; ++it) AddStream(ni, it->second.first, it->second.second);
    if (options.reparse.count(childRel)) AddReparsePoint(ni, childRel);
    if (options.hidden.count(childRel)) {
      ni->flags = static_cast<FILE_ATTR_FLAGS>(ni->flags | FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM);
    }
    SetTimes(ni, st);
    if (ntfs_inode_close_in_dir(ni, dir) != 0) Die(path + ": close");
  }
}

ntfs_inode* OpenPath(ntfs_volume* vol, const std::string& rel) {
  ntfs_inode* ni = ntfs_pathname_to_inode(vol, nullptr, ("/" + rel).c_str());
  if (!ni) Die(rel + ": open");
  return ni;
}

std::pair<std::string, std::string> SplitPair(const std::string& value) {
  const size_t colon = value.find(':');
  if (colon == std::string::npos) {
    errno = EINVAL;
    Die(value + ": wants A:B");
  }
  return {value.substr(0, colon), value.substr(colon + 1)};
}

void AddLink(ntfs_volume* vol, const std::string& rel, const std::string& newRel) {
  const size_t slash = newRel.rfind('/');
  ntfs_inode* ni = OpenPath(vol, rel);
  ntfs_inode* dir = OpenPath(vol, slash == std::string::npos ? "" : newRel.substr(0, slash));
  std::vector<ntfschar> uname = Utf16(slash == std::string::npos ? newRel : newRel.substr(slash + 1));
  if (ntfs_link(ni, dir, uname.data(), static_cast<u8>(uname.size())) != 0) Die(newRel + ": link");
  if (ntfs_inode_close(ni) != 0 || ntfs_inode_close(dir) != 0) Die(newRel + ": close");
}

// An index entry of the folder naming the folder, with no $FILE_NAME of its
// own behind it: the library refuses such a link, so it is made by hand.
void AddSelfEntry(ntfs_volume* vol, const std::string& rel, const std::string& name) {
  ntfs_inode* dir = OpenPath(vol, rel);
  std::vector<ntfschar> uname = Utf16(name);
  std::vector<u8> bytes(sizeof(FILE_NAME_ATTR) + uname.size() * sizeof(ntfschar), 0);
  FILE_NAME_ATTR* fn = reinterpret_cast<FILE_NAME_ATTR*>(bytes.data());
  fn->parent_directory = MK_LE_MREF(dir->mft_no, le16_to_cpu(dir->mrec->sequence_number));
  fn->file_name_length = static_cast<u8>(uname.size());
  fn->file_name_type = FILE_NAME_POSIX;
  fn->file_attributes = static_cast<FILE_ATTR_FLAGS>(dir->flags | FILE_ATTR_I30_INDEX_PRESENT);
  std::memcpy(fn->file_name, uname.data(), uname.size() * sizeof(ntfschar));
  if (ntfs_index_add_filename(dir, fn, MK_MREF(dir->mft_no, le16_to_cpu(dir->mrec->sequence_number))) != 0) {
    Die(rel + ": self entry");
  }
  if (ntfs_inode_close(dir) != 0) Die(rel + ": close");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: make-ntfs-tree IMAGE SOURCE [--compress REL]... [--stream REL:NAME:TEXT]... "
                 "[--reparse REL]... [--hidden REL]... [--link REL:NEWREL]... [--self-entry REL:NAME]...\n");
    return 2;
  }
  Options options;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--compress") {
      options.compress.insert(value);
    } else if (flag == "--link") {
      options.links.push_back(SplitPair(value));
    } else if (flag == "--self-entry") {
      options.selfEntries.push_back(SplitPair(value));
    } else if (flag == "--hidden") {
      options.hidden.insert(value);
    } else if (flag == "--reparse") {
      options.reparse.insert(value);
    } else if (flag == "--stream") {
      const size_t a = value.find(':');
      const size_t b = a == std::string::npos ? a : value.find(':', a + 1);
      if (b == std::string::npos) Die("--stream wants REL:NAME:TEXT");
      options.streams.emplace(value.substr(0, a), std::make_pair(value.substr(a + 1, b - a - 1), value.substr(b + 1)));
    } else {
      errno = EINVAL;
      Die(flag);
    }
  }
  ntfs_volume* vol = ntfs_mount(argv[1], NTFS_MNT_NONE);
  if (!vol) Die(std::string(argv[1]) + ": open");
  NVolSetCompression(vol);
  ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
  if (!root) Die("root folder");
  CopyFolder(root, argv[2], "", options);
  ntfs_inode_close(root);
  for (const auto& [rel, newRel] : options.links) AddLink(vol, rel, newRel);
  for (const auto& [rel, name] : options.selfEntries) AddSelfEntry(vol, rel, name);
  if (ntfs_umount(vol, FALSE) != 0) Die("close the volume");
  return 0;
}
