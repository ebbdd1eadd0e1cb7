// Outputs of a restore written under temporary names in their target
// folder (RestoreTempName, created O_EXCL) and given their own names by a
// rename within that folder. In a restore of two passes the stream was
// checked before, so each output takes its name as soon as its item is
// complete; in one pass (`hold`) the names wait until the whole stream has
// checked out, and a stream found damaged later leaves none of them behind.
//
// One numbering for every temporary name of a restore, so two outputs
// staged in one folder never share a name. Nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/util/ScopedFd.h"

namespace dmhost {

// How a staged output takes its place.
enum class PlaceRule {
  kRegularFile,  // replaces a regular file only, never a link or folder (MoveIntoPlace)
  kFileOrLink,   // replaces a file or a link (the entry itself), never a folder or anything else
};

// Why a file or link cannot take `name`'s place under kFileOrLink; "" when
// it can (nothing there, or a file or link the rename replaces).
std::string FileOrLinkPlaceProblem(int dirFd, const std::string& name, const std::string& display);

struct StagedOutput {
  std::string folder;   // of both names, relative to the restore folder
  std::string temp;     // its temporary name there, complete and closed
  std::string name;     // its own name there
  std::string display;  // for messages
  std::string item;     // the stream item it comes from
  PlaceRule rule = PlaceRule::kRegularFile;
  uint64_t* placed = nullptr;  // counted up once it has its name (may be null)
};

class OutputFolder;

class TempOutputs {
 public:
  // Held outputs keep no descriptor (a folder disk may have many nodes):
  // their folder is opened again through `out` when they are named or
  // removed, links refused as always.
  TempOutputs(const OutputFolder& out, bool hold) : out_(out), hold_(hold) {}
  ~TempOutputs() { Discard(); }
  TempOutputs(const TempOutputs&) = delete;
  TempOutputs& operator=(const TempOutputs&) = delete;

  // The next temporary name.
  std::string NextName() const;

  bool holds() const { return hold_; }

  // Names `staged` now (in `dir`, the descriptor of its folder), or holds
  // it until Publish. An output that cannot take its place is removed and
  // named in *leftOut ("item "X" is not restored: <why>").
  void Stage(const platform::ScopedFd& dir, StagedOutput staged, std::vector<std::string>* leftOut);

  // Names every held output, in the order staged (a later one of the same
  // name replaces an earlier).
  void Publish(std::vector<std::string>* leftOut);
  // Removes every held output.
  void Discard();

 private:
  void Place(int dir, const StagedOutput& staged, std::vector<std::string>* leftOut);
  // Each held output with the descriptor of its folder (-1 and why when it
  // cannot be opened), then forgets them all.
  void ForEachHeld(const std::function<void(int dir, const std::string& why, const StagedOutput&)>& fn);

  const OutputFolder& out_;
  bool hold_;
  mutable uint64_t serial_ = 0;
  std::vector<StagedOutput> held_;
};

}  // namespace dmhost
