/*
 * Builds a tree of VMs with their disks, folder disks and files from the item summaries of a scan,
 * then prints it as text or JSON. Add takes one ended item at a time and merges it into the entry
 * of its name, creating VM and entry on first sight, so the output keeps the order of first
 * appearance.
 */
#include "host/stream/StreamTree.h"

#include <cstdio>

#include "host/stream/ItemName.h"
#include "host/util/JsonText.h"

namespace dmhost {

// Finds by linear search or appends. The pointer is good only until the next append to the same
// list, which may move the elements.
TreeEntry* StreamTree::Entry(std::vector<TreeEntry>* list, const std::string& name) {
  for (TreeEntry& e : *list) {
    if (e.name == name) return &e;
  }
  list->push_back(TreeEntry());
  list->back().name = name;
  return &list->back();
}

void StreamTree::Add(const ItemSummary& item) {
  std::string vm, disk, rest;
  bool node = false;
  if (item.collection) {
    CollectionItemPath p = SplitCollectionItemName(item.name);
    if (!p.valid) return;
    vm = p.vm;
    disk = p.disk;
    node = !p.container;
  } else {
    ItemPath p = SplitItemName(item.name);
    if (p.levels == 0) return;
    vm = p.vm;
    disk = p.name;
    rest = p.extent;
  }
  // The index holds positions, not pointers, because vms_ may move its elements as it grows.
  auto found = index_.find(vm);
  if (found == index_.end()) {
    found = index_.emplace(vm, vms_.size()).first;
    vms_.push_back(TreeVM());
    vms_.back().guid = vm;
  }
  TreeVM& v = vms_[found->second];
  if (disk.empty()) return;  // the VM's header
  const bool complete = item.ending == ItemEnding::kComplete;
  TreeEntry* e = nullptr;
  if (item.collection) {
    e = Entry(&v.folderDisks, disk);
    // The size comes from the container alone; nodes add their data, and only regular files (kind
    // 1) raise the file count.
    if (!node) e->size = item.size;
    if (node && item.kind == 1) ++e->files;
  } else if (item.container) {
    e = Entry(&v.disks, disk);
    e->size = item.size;
  } else if (!rest.empty()) {
    // An extent may create the disk's entry itself when no container came before it; the size is
    // then left as it was. A container of 10 MiB followed by three extents gives size 10 MiB and 3
    // extents.
    e = Entry(&v.disks, disk);
    ++e->extents;
  } else {
    e = Entry(&v.files, disk);
    e->size = item.size;
  }
  e->data += item.dataBytes;
  e->holes += item.holeBytes;
  // One item that did not end complete marks the entry for good; later complete items cannot undo
  // it.
  e->complete = e->complete && complete;
}

std::vector<TreeVM> StreamTree::VMs() const { return vms_; }

void PrintTreeText(const std::vector<TreeVM>& vms) {
  for (const TreeVM& vm : vms) {
    std::printf("VM %s\n", vm.guid.c_str());
    const char* notWhole = " (not whole: an item of it did not end complete)";
    for (const TreeEntry& d : vm.disks) {
      std::printf("  disk %s: size %llu, %llu extents, data %llu, holes %llu%s\n", d.name.c_str(),
                  static_cast<unsigned long long>(d.size), static_cast<unsigned long long>(d.extents),
                  static_cast<unsigned long long>(d.data), static_cast<unsigned long long>(d.holes),
                  d.complete ? "" : notWhole);
    }
    for (const TreeEntry& d : vm.folderDisks) {
      std::printf("  folder disk %s: size %llu, %llu files, data %llu%s\n", d.name.c_str(),
                  static_cast<unsigned long long>(d.size), static_cast<unsigned long long>(d.files),
                  static_cast<unsigned long long>(d.data), d.complete ? "" : notWhole);
    }
    for (const TreeEntry& f : vm.files) {
      std::printf("  file %s: size %llu, data %llu%s\n", f.name.c_str(), static_cast<unsigned long long>(f.size),
                  static_cast<unsigned long long>(f.data), f.complete ? "" : notWhole);
    }
  }
}

namespace {

// The flags choose the fields that make sense for the kind of entry: extents for image disks,
// files for folder disks, neither for configuration files.
std::string EntriesJson(const std::vector<TreeEntry>& entries, bool extents, bool files) {
  std::string out = "[";
  for (const TreeEntry& e : entries) {
    JsonObject o;
    o.Add("name", e.name).Add("size", e.size);
    if (extents) o.Add("extents", e.extents);
    if (files) o.Add("files", e.files);
    o.Add("dataBytes", e.data).Add("holeBytes", e.holes).Add("complete", e.complete);
    // The text starts as "[", of length 1, so the first entry gets no comma and each later one
    // does.
    out += (out.size() > 1 ? "," : "") + o.Text();
  }
  return out + "]";
}

}  // namespace

// Prints one JSON object per line for each VM, with no array around them; no VMs means no output.
void PrintTreeJson(const std::vector<TreeVM>& vms) {
  for (const TreeVM& vm : vms) {
    JsonObject o;
    o.Add("vm", vm.guid)
        .AddRaw("disks", EntriesJson(vm.disks, true, false))
        .AddRaw("folderDisks", EntriesJson(vm.folderDisks, false, true))
        .AddRaw("files", EntriesJson(vm.files, false, false));
    std::printf("%s\n", o.Text().c_str());
  }
}

}  // namespace dmhost
