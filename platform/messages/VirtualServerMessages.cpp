// Element and attribute names of the virtual-server messages:
//
//   <SnapSrcPathOptions incrementalReplication="0">
//     <diskInfo diskName= snapDiskName= cbtId= processed= startExtent=/>...
//     <diskFilter>name</diskFilter>...
//   </SnapSrcPathOptions>
//
//   <VMSnapBackup>
//     <backup jobId=>
//       <datastore name=>
//         <vm guid= name= clientInfoId= clientInfoNumber= clientInfoText=/>
//
// Absent attributes keep their defaults; a number attribute whose text is
// not a number of its type fails the decode.
#include "interfaces/VirtualServerMessages.h"

#include <cstdint>

#include "platform/strings/TextNumbers.h"

namespace VirtualServer {
namespace {

// Builds the message from the node and the raw attribute text, and returns false so that a reader
// can report and fail in one return statement.
bool Fail(std::string* error, pugi::xml_node const& node, char const* name, char const* what) {
  if (error) {
    *error = std::string("<") + node.name() + "> attribute " + name + " [" + node.attribute(name).value() +
             "] is not " + what;
  }
  return false;
}

// An absent attribute counts as success and leaves *value as the caller set it, so defaults come
// from the struct, not from here.
bool ReadInt64(pugi::xml_node const& node, char const* name, int64_t* value, std::string* error) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return true;
  if (!platform::ParseInt64(a.value(), value)) return Fail(error, node, name, "a 64-bit number");
  return true;
}

bool ReadUInt32(pugi::xml_node const& node, char const* name, uint32_t* value, std::string* error) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return true;
  uint64_t v = 0;
  // Parsed as 64 bits first so that a number just too large is refused instead of wrapped:
  // 4294967295 passes, while 4294967296 would become 0 in the cast.
  if (!platform::ParseUInt64(a.value(), &v) || v > UINT32_MAX) return Fail(error, node, name, "a 32-bit number");
  *value = static_cast<uint32_t>(v);
  return true;
}

// pugixml gives "" for a missing attribute, so absent and empty text look the same to the caller.
std::string ReadText(pugi::xml_node const& node, char const* name) { return node.attribute(name).value(); }

// Leaves out empty text. ReadText turns the missing attribute back into "", so the round trip
// loses nothing.
void WriteText(pugi::xml_node& node, char const* name, std::string const& value) {
  if (!value.empty()) node.append_attribute(name) = value.c_str();
}

// Writes zero too, unlike WriteText with empty text, so number attributes are present in all
// encoded elements.
void WriteNumber(pugi::xml_node& node, char const* name, long long value) {
  node.append_attribute(name) = std::to_string(value).c_str();
}

}  // namespace

void SnapSrcPathOptions::Clear() {
  incrementalReplication = 0;
  diskInfoList.clear();
  diskFilters.clear();
}

// Appends to the lists without emptying them, so the object must be cleared beforehand, as
// CNMessageBase::Decode does. Children with other names are skipped.
bool SnapSrcPathOptions::DecodeElement(pugi::xml_node const& node, std::string* error) {
  if (!ReadInt64(node, "incrementalReplication", &incrementalReplication, error)) return false;
  for (pugi::xml_node n : node.children("diskInfo")) {
    SnapSrcPathDiskInfo info;
    info.diskName = ReadText(n, "diskName");
    info.snapDiskName = ReadText(n, "snapDiskName");
    info.cbtId = ReadText(n, "cbtId");
    // One bad number fails the whole message. Entries already pushed stay in the list until the
    // caller clears it.
    if (!ReadInt64(n, "processed", &info.processed, error) || !ReadInt64(n, "startExtent", &info.startExtent, error)) {
      return false;
    }
    diskInfoList.push_back(info);
  }
  // The name is the element's text, not an attribute; an element without text adds an empty
  // string.
  for (pugi::xml_node n : node.children("diskFilter")) diskFilters.push_back(n.child_value());
  return true;
}

// Writes the same names that DecodeElement reads; a name changed on one side only would silently
// decode to its default. List order is kept, but all diskInfo elements come before the diskFilter
// ones.
void SnapSrcPathOptions::EncodeElement(pugi::xml_node& node) const {
  WriteNumber(node, "incrementalReplication", incrementalReplication);
  for (SnapSrcPathDiskInfo const& info : diskInfoList) {
    pugi::xml_node n = node.append_child("diskInfo");
    WriteText(n, "diskName", info.diskName);
    WriteText(n, "snapDiskName", info.snapDiskName);
    WriteText(n, "cbtId", info.cbtId);
    WriteNumber(n, "processed", info.processed);
    WriteNumber(n, "startExtent", info.startExtent);
  }
  for (std::string const& filter : diskFilters) {
    // The text goes in as a pcdata node, so pugixml escapes characters such as & and < when the
    // document is saved.
    node.append_child("diskFilter").append_child(pugi::node_pcdata).set_value(filter.c_str());
  }
}

void VMSnapBackup::Clear() { backups.clear(); }

// Walks backup, datastore and vm level by level. Each object is filled completely before it is
// pushed into its parent, so a failure deep inside drops the whole backup being built, while
// earlier backups stay until the caller clears them.
bool VMSnapBackup::DecodeElement(pugi::xml_node const& node, std::string* error) {
  for (pugi::xml_node b : node.children("backup")) {
    Backup backup;
    if (!ReadInt64(b, "jobId", &backup.jobId, error)) return false;
    for (pugi::xml_node d : b.children("datastore")) {
      VMDatastoreInfo datastore;
      datastore.name = ReadText(d, "name");
      for (pugi::xml_node v : d.children("vm")) {
        VMInfo vm;
        vm.guid = ReadText(v, "guid");
        vm.name = ReadText(v, "name");
        vm.clientInfoText = ReadText(v, "clientInfoText");
        if (!ReadUInt32(v, "clientInfoId", &vm.clientInfoId, error) ||
            !ReadInt64(v, "clientInfoNumber", &vm.clientInfoNumber, error)) {
          return false;
        }
        datastore.vms.push_back(vm);
      }
      backup.datastores.push_back(datastore);
    }
    backups.push_back(backup);
  }
  return true;
}

// Mirrors the nesting of DecodeElement. A backup without datastores, or a datastore without
// machines, still gets its element and so survives a round trip.
void VMSnapBackup::EncodeElement(pugi::xml_node& node) const {
  for (Backup const& backup : backups) {
    pugi::xml_node b = node.append_child("backup");
    WriteNumber(b, "jobId", backup.jobId);
    for (VMDatastoreInfo const& datastore : backup.datastores) {
      pugi::xml_node d = b.append_child("datastore");
      WriteText(d, "name", datastore.name);
      for (VMInfo const& vm : datastore.vms) {
        pugi::xml_node v = d.append_child("vm");
        WriteText(v, "guid", vm.guid);
        WriteText(v, "name", vm.name);
        // The unsigned 32-bit value widens to long long without loss, so ids above 2147483647 are
        // not written as negative numbers.
        WriteNumber(v, "clientInfoId", vm.clientInfoId);
        WriteNumber(v, "clientInfoNumber", vm.clientInfoNumber);
        WriteText(v, "clientInfoText", vm.clientInfoText);
      }
    }
  }
}

}  // namespace VirtualServer
