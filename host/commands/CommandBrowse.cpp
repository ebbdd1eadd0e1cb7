// dmhost ls STREAM [PATH] and dmhost dump STREAM PATH: what a stream holds,
// down to the files of the guest volumes inside its disks, read through
// the stream's index without restoring a disk (StreamCatalog.h).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/browse/StreamCatalog.h"
#include "host/commands/Commands.h"
#include "host/util/ArgParser.h"
#include "host/util/HostError.h"

namespace dmhost {

namespace {

// Folders deeper than this are not walked by ls -R: a damaged file system
// could nest without end.
constexpr int kMaxDepth = 4096;

// "-l", "-R", "-lR": the short forms ls users type.
Args ExpandShortFlags(const Args& args) {
  // Each letter becomes its own long flag, so "-lR" turns into "--long" "--recursive". A word with
  // any other letter, such as "-lx", and a lone "-" pass through unchanged for ArgParser to judge.
  Args out;
  for (const std::string& a : args) {
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find_first_not_of("lR", 1) == std::string::npos) {
      for (size_t i = 1; i < a.size(); ++i) out.push_back(a[i] == 'l' ? "--long" : "--recursive");
    } else {
      out.push_back(a);
    }
  }
  return out;
}

// The short form marks folders with a trailing "/". The long form shows the type through the mode
// text instead and adds the link target and the note.
void PrintEntry(const BrowseEntry& e, const std::string& shown, bool longForm) {
  if (!longForm) {
    std::printf("%s%s\n", shown.c_str(), e.type == EntryType::kFolder ? "/" : "");
    return;
  }
  // Levels without attributes of their own get a read-only mode by type, 0555 for folders and 0444
  // for the rest, and "-" for owner and group, so made-up values are not taken for stored ones.
  const std::string mode = ModeText(e.type, e.hasAttributes ? e.mode : e.type == EntryType::kFolder ? 0555 : 0444);
  const std::string uid = e.hasAttributes ? std::to_string(e.uid) : "-";
  const std::string gid = e.hasAttributes ? std::to_string(e.gid) : "-";
  std::string line = mode + " " + uid + " " + gid + " " + std::to_string(e.size) + " " + TimeText(e) + " " + shown;
  if (e.type == EntryType::kLink) line += " -> " + e.linkTarget;
  if (!e.note.empty()) line += "  " + e.note;
  std::printf("%s\n", line.c_str());
}

// Carries the options and the failure count through the recursion. A folder that fails is reported
// and counted, and its siblings are still listed; CmdLs turns the count into the exit code.
struct Walker {
  StreamCatalog* catalog;
  bool longForm;
  bool recursive;
  int failures = 0;

  // Prints each entry before descending into it, so a folder's line precedes its contents. An
  // empty shownPrefix means the starting folder, whose entries are shown without a leading "/".
  void Folder(const BrowseNode& node, const std::string& shownPrefix, int depth) {
    std::vector<BrowseEntry> entries;
    std::string why;
    if (!catalog->List(node, &entries, &why)) {
      std::fprintf(stderr, "dmhost ls: %s%s\n", shownPrefix.empty() ? "" : (shownPrefix + ": ").c_str(), why.c_str());
      ++failures;
      return;
    }
    for (const BrowseEntry& e : entries) {
      const std::string shown = shownPrefix.empty() ? e.name : shownPrefix + "/" + e.name;
      PrintEntry(e, recursive ? shown : e.name, longForm);
      // Only real folders are entered. Links are printed but not followed, so a link to a parent
      // cannot cause a loop.
      if (!recursive || e.type != EntryType::kFolder) continue;
      // The starting folder has depth 0, so a folder at depth 4096 is still listed, but its
      // subfolders are only printed and each counts as a failure.
      if (depth >= kMaxDepth) {
        std::fprintf(stderr, "dmhost ls: %s: deeper than %d folders, not walked\n", shown.c_str(), kMaxDepth);
        ++failures;
        continue;
      }
      BrowseNode child;
      // An entry holds no location in the catalog, so the child node is looked up by name before
      // it can be listed.
      if (!catalog->Child(node, e.name, &child, &why)) {
        std::fprintf(stderr, "dmhost ls: %s: %s\n", shown.c_str(), why.c_str());
        ++failures;
        continue;
      }
      Folder(child, shown, depth + 1);
    }
  }
};

}  // namespace

int CmdLs(const Args& rawArgs) {
  ArgParser parser("ls", {{"long", false}, {"recursive", false}, {"base", true, true}, {"search", true, true}}, 1, 2);
  ParsedArgs args = parser.Parse(ExpandShortFlags(rawArgs));
  if (args.help()) return PrintHelp("ls");
  const std::string stream = args.positional()[0];
  const std::string path = args.positional().size() > 1 ? args.positional()[1] : "";
  StreamCatalog catalog(stream, args.All("base"), args.All("search"));
  BrowseNode node;
  std::string why;
  if (!catalog.Resolve(path, &node, &why)) throw InputError(stream + ": " + path + ": " + why);
  Walker walker{&catalog, args.Has("long"), args.Has("recursive")};
  // A kVolume node can be any path inside a guest file system, so its own type decides between one
  // line and a listing.
  if (node.kind == BrowseNode::kItem || (node.kind == BrowseNode::kVolume && node.self.type != EntryType::kFolder)) {
    PrintEntry(node.self, node.self.name, walker.longForm);
  } else {
    walker.Folder(node, "", 0);
  }
  // Pushes out the buffered listing before the summary goes to standard error, keeping the order
  // when both share one destination.
  std::fflush(stdout);
  if (walker.failures) {
    std::fprintf(stderr, "dmhost ls: %d folder%s could not be listed\n", walker.failures,
                 walker.failures == 1 ? "" : "s");
    return kExitFailed;
  }
  return kExitOk;
}

int CmdDump(const Args& rawArgs) {
  ArgParser parser("dump", {{"base", true, true}, {"search", true, true}}, 2, 2);
  ParsedArgs args = parser.Parse(rawArgs);
  if (args.help()) return PrintHelp("dump");
  const std::string stream = args.positional()[0];
  const std::string path = args.positional()[1];
  StreamCatalog catalog(stream, args.All("base"), args.All("search"));
  BrowseNode node;
  std::string why;
  if (!catalog.Resolve(path, &node, &why)) throw InputError(stream + ": " + path + ": " + why);
  // Folders and links are refused here, before any output.
  if (node.self.type != EntryType::kFile) throw InputError(stream + ": " + path + ": not a file");
  if (::isatty(STDOUT_FILENO)) {
    throw UsageError("dump", "standard output is a terminal: redirect it to a file or a pipe");
  }
  // The bytes go straight to the descriptor, bypassing stdio, so nothing may be printed to
  // standard output in this command. Output may already be partial when this fails; the exit code
  // tells the caller.
  if (!catalog.WriteFile(node, STDOUT_FILENO, &why)) {
    std::fprintf(stderr, "dmhost dump: %s: %s\n", path.c_str(), why.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace dmhost
