// The file system of a partition volume kept open between the platform's
// path questions (is it a folder, a link, is it there) that the file-level
// reader asks one entry at a time: opening the disk, its table and its file
// system for every entry would cost more than the entry.
#pragma once

#include <string>

#include "platform/volumes/FileSystem.h"
#include "platform/volumes/VolumePath.h"

namespace volumes {

// The file system of the volume `parts` names (its inner path ignored),
// owned by the calling thread's cache of one and valid until that thread's
// next call. The disk is opened again when its file changed (device, inode,
// size or time). Null with `error` when the volume cannot be opened.
FileSystem* CachedVolume(const VolumePathParts& parts, std::string* error);

}  // namespace volumes
