// A depth-first walk of a directory tree with a callback per entry: the
// entries of each folder in byte order of their names, a folder's own entry
// before what it holds. Symbolic links are reported as entries and never
// followed, so the walk cannot leave the tree: each level is opened
// relative to its parent's descriptor with O_NOFOLLOW, and an entry that is
// replaced by a link during the walk is reported, not entered.
//
// Memory follows one folder's names per level being walked, not the tree.
#pragma once

#include <string>

#include "interfaces/CZuError.h"

namespace platform {

// `dir` is the folder holding `name`, with no final "/"; `isDirectory` is
// true for a real folder (never for a link to one). A callback error stops
// the walk and is returned.
typedef CZuError (*WalkCallback)(const char* dir, const char* name, bool isDirectory, void* context);

// Walks the tree below `start` (itself not reported). `subDirLevel` -1 has
// no depth limit, 0 reports `start`'s entries only, n goes n folders deeper.
// `followLinks` must be false: a walk that follows links is not offered.
// Errors: `start` missing, no folder or a link; a folder that cannot be
// opened or read; more than 1024 levels.
CZuError WalkDirectory(const std::string& start, void* context, int subDirLevel, bool followLinks,
                       WalkCallback callback);

// The same walk of `root` + "/" + `below`, where only `root` is trusted: the
// folders of `below` are taken one by one without following a link, so a
// link on the way is an error, not a way out of `root`. "." and ".." in
// `below` are errors too.
CZuError WalkDirectoryBelow(const std::string& root, const std::string& below, void* context, int subDirLevel,
                            bool followLinks, WalkCallback callback);

}  // namespace platform
