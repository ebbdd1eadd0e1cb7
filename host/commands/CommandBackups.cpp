// dmhost backups DIR [--json]: the streams of a folder grouped by VM,
// newest first, each with its time (the stream file's), its kind, its size,
// whether it is whole, and its chain of bases, read through the streams'
// indexes (built on first use). A set counts as one backup, named by its
// first stream. Files of the folder that are no streams (indexes, logs)
// are passed over; a stream that cannot be read is named on standard
// error and the exit is 1.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/browse/StreamCatalog.h"
#include "host/commands/Commands.h"
#include "host/stream/StreamSet.h"
#include "host/util/ArgParser.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/ProgressLine.h"

namespace dmhost {

namespace {

// More links than this and a chain is cut short in the output (a loop of
// change ids cannot make it longer: each stream is named once).
constexpr size_t kMaxShownLinks = 4096;

struct Backup {
  std::string path;  // the first stream
  std::string name;  // its file name
  int64_t time = 0;
  uint64_t size = 0;
  int streams = 1;
  bool whole = true;
  std::string kind;  // full, incremental, files, folder disks, single extent, rest of a stopped copy
  std::string baseChangeId;
  std::string base;  // the stream holding that change id, "" when none of the folder
  std::vector<std::string> changeIds;
  std::vector<std::string> chain;  // this one first, its full copy last
};

struct VmBackups {
  std::string name;
  std::vector<Backup> backups;
};

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string TimeOf(int64_t t) {
  BrowseEntry e;
  e.mtime = t;
  e.hasAttributes = true;
  return TimeText(e);
}

}  // namespace

int CmdBackups(const Args& rawArgs) {
  ArgParser parser("backups", {{"json", false}}, 1, 1);
  ParsedArgs args = parser.Parse(rawArgs);
  if (args.help()) return PrintHelp("backups");
  const std::string dir = args.positional()[0];
  std::vector<std::string> names;
  std::string why;
  if (!ListFolder(dir, &names, &why)) throw InputError(dir + ": " + why);
  std::sort(names.begin(), names.end());
  std::set<std::string> members;  // later streams of sets already taken
  std::map<std::string, VmBackups> vms;
  std::map<std::string, std::string> streamOfChangeId;  // "<vm>\n<change id>" -> backup name
  int failures = 0;
  for (const std::string& name : names) {
    const std::string path = JoinPath(dir, name);
    if (members.count(path) || !streamsource::LooksLikeStream(path)) continue;
    try {
      std::vector<std::string> set;
      std::string note, error;
      if (FindSetMembers(path, &set, &note, &error)) {
        for (size_t i = 1; i < set.size(); ++i) members.insert(set[i]);
      }
      StreamCatalog catalog(path, {}, {});
      Backup b;
      b.path = path;
      b.name = name;
      b.streams = static_cast<int>(catalog.Streams().size());
      for (const auto& s : catalog.Streams()) {
        struct stat st;
        if (::stat(s->Path().c_str(), &st) == 0) {
          b.size += static_cast<uint64_t>(st.st_size);
          b.time = std::max<int64_t>(b.time, st.st_mtime);
        }
        b.whole = b.whole && s->Index().JobSucceeded();
      }
      for (const auto& vm : catalog.Vms()) {
        Backup v = b;
        std::set<std::string> kinds;
        for (const streamsource::DiskEntry& d : catalog.DisksOf(vm.first)) {
          if (!(d.flags & streamsource::kDiskCompleted)) v.whole = false;
          if (d.flags & streamsource::kDiskCompleted) {
            v.changeIds.push_back(d.changeId);
            streamOfChangeId[vm.first + "\n" + d.changeId] = name;
          }
          if (d.startExtent > 1) {
            kinds.insert("rest of a stopped copy");
          } else if (!d.baseChangeId.empty()) {
            kinds.insert("incremental");
            v.baseChangeId = d.baseChangeId;
          } else if (!(d.flags & streamsource::kDiskHasContainer)) {
            kinds.insert("single extent");
          } else {
            kinds.insert("full");
          }
        }
        for (const std::string& g : catalog.GroupsOf(vm.first)) {
          kinds.insert(g.compare(0, 8, "entries:") == 0 ? "files" : "folder disks");
        }
        // An incremental is one whatever else it holds; else the kinds found.
        if (kinds.count("incremental")) {
          v.kind = "incremental";
        } else {
          for (const std::string& k : kinds) v.kind += (v.kind.empty() ? "" : " + ") + k;
        }
        if (v.kind.empty()) v.kind = "configuration only";
        VmBackups& entry = vms[vm.first];
        if (entry.name.empty()) entry.name = vm.second;
        entry.backups.push_back(v);
      }
    } catch (const InputError& e) {
      std::fprintf(stderr, "dmhost backups: %s\n", e.what());
      ++failures;
    }
  }
  // Bases and chains, by change id within each VM.
  for (auto& vm : vms) {
    std::map<std::string, const Backup*> byName;
    for (Backup& b : vm.second.backups) {
      if (!b.baseChangeId.empty()) {
        auto it = streamOfChangeId.find(vm.first + "\n" + b.baseChangeId);
        if (it != streamOfChangeId.end()) b.base = it->second;
      }
      byName[b.name] = &b;
    }
    for (Backup& b : vm.second.backups) {
      std::set<std::string> seen;
      const Backup* at = &b;
      while (at && seen.insert(at->name).second && b.chain.size() < kMaxShownLinks) {
        b.chain.push_back(at->name);
        if (at->baseChangeId.empty()) break;
        auto next = byName.find(at->base);
        if (next == byName.end()) {
          b.chain.push_back("(missing: change id " + at->baseChangeId + ")");
          break;
        }
        at = next->second;
      }
    }
    std::sort(vm.second.backups.begin(), vm.second.backups.end(),
              [](const Backup& x, const Backup& y) { return x.time != y.time ? x.time > y.time : x.name > y.name; });
  }
  if (args.Has("json")) {
    std::printf("{\"folder\":%s,\"vms\":[", Json(dir).c_str());
    bool firstVm = true;
    for (const auto& vm : vms) {
      std::printf("%s{\"guid\":%s,\"name\":%s,\"backups\":[", firstVm ? "" : ",", Json(vm.first).c_str(),
                  Json(vm.second.name).c_str());
      firstVm = false;
      bool first = true;
      for (const Backup& b : vm.second.backups) {
        std::printf(
            "%s{\"stream\":%s,\"time\":%s,\"kind\":%s,\"base\":%s,\"baseChangeId\":%s,\"size\":%llu,"
            "\"streams\":%d,\"whole\":%s,\"chain\":[",
            first ? "" : ",", Json(b.path).c_str(), Json(TimeOf(b.time)).c_str(), Json(b.kind).c_str(),
            Json(b.base).c_str(), Json(b.baseChangeId).c_str(), static_cast<unsigned long long>(b.size), b.streams,
            b.whole ? "true" : "false");
        for (size_t i = 0; i < b.chain.size(); ++i) std::printf("%s%s", i ? "," : "", Json(b.chain[i]).c_str());
        std::printf("]}");
        first = false;
      }
      std::printf("]}");
    }
    std::printf("]}\n");
  } else {
    for (const auto& vm : vms) {
      std::printf("VM %s%s\n", vm.first.c_str(), vm.second.name.empty() ? "" : (" (" + vm.second.name + ")").c_str());
      for (const Backup& b : vm.second.backups) {
        std::string kind = b.kind;
        if (kind == "incremental") {
          kind += " on " +
                  (b.base.empty() ? "change id " + b.baseChangeId + " (no stream of the folder holds it)" : b.base);
        }
        const std::string set = b.streams > 1 ? " (a set of " + std::to_string(b.streams) + " streams)" : "";
        std::printf("  %s  %s  %s%s  %s  %s\n", TimeOf(b.time).c_str(), b.name.c_str(), HumanBytes(b.size).c_str(),
                    set.c_str(), b.whole ? "whole" : "not whole", kind.c_str());
        if (b.chain.size() > 1) {
          std::string line;
          for (size_t i = b.chain.size(); i-- > 0;) line += b.chain[i] + (i ? " <- " : "");
          std::printf("      chain: %s\n", line.c_str());
        }
      }
    }
  }
  return failures ? kExitFailed : kExitOk;
}

}  // namespace dmhost
