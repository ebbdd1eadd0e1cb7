/*
 * Reads a job's XML into a JobSpec, checking it as it goes. The text is parsed as XML first; then
 * the elements are handed to functions that name the attributes and children they take and convert
 * the values within the range of the target field. Problems go through XmlSource::Fail, and an
 * InputError that ends the parse becomes the caller's error message. ParseJob runs in a fixed
 * order, since the init element falls back on the job's own id and the archive file list on the
 * archive files already read.
 */
#include "host/job/JobFile.h"

#include <climits>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>

#include "host/job/PluginLoader.h"
#include "host/util/FileUtil.h"
#include "host/util/HostError.h"
#include "host/util/XmlAttributes.h"

namespace dmhost {

namespace {

// Fills a fixed char array, leaving room for the ending NUL: an array of 16 takes at most 15
// characters. Longer text is an error and is not cut.
void CopyText(const XmlSource& src, const pugi::xml_node& node, const char* attr, char* out, size_t capacity) {
  std::string v = src.Text(node, attr);
  // Relies on Fail not returning, as the memcpy below would otherwise overrun the array.
  if (v.size() >= capacity) {
    src.Fail(node, std::string("attribute '") + attr + "' of <" + node.name() + "> is longer than " +
                       std::to_string(capacity - 1) + " characters");
  }
  // Zeroing the whole array ends the string and leaves no old bytes behind it.
  std::memset(out, 0, capacity);
  std::memcpy(out, v.data(), v.size());
}

// The options of a request: an element child is passed as its XML text,
// otherwise the element's own text (usually a CDATA section).
std::string OptionsText(const XmlSource& src, const pugi::xml_node& options) {
  src.CheckAttributes(options, {});
  pugi::xml_node element;
  std::string text;
  // Text and CDATA pieces are joined in order, so a value split over several sections comes out
  // whole.
  for (pugi::xml_node c : options.children()) {
    if (c.type() == pugi::node_element) {
      if (element) src.Fail(c, "<options> holds more than one element");
      element = c;
    } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      text += c.value();
    }
  }
  if (element) {
    // White space around the element is only layout and is let through; real text beside it would
    // be lost, so it is refused.
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
      src.Fail(options, "<options> holds both an element and text");
    }
    std::ostringstream out;
    // Raw format adds no indentation or line breaks to the text the request receives.
    element.print(out, "", pugi::format_raw);
    return out.str();
  }
  return text;
}

void ParseSetters(const XmlSource& src, const pugi::xml_node& n, JobSpec* job) {
  src.CheckAttributes(
      n, {"guiSequenceNumber", "instanceType", "mountType", "blockLevel", "shortClientName", "snapEngine"});
  src.CheckChildren(n, {});
  // Set is called only for attributes that are there, so one left out is not turned into a 0.
  if (src.Has(n, "guiSequenceNumber")) {
    job->guiSequenceNumber.Set(src.Signed(n, "guiSequenceNumber", LLONG_MIN, LLONG_MAX, 0));
  }
  if (src.Has(n, "instanceType")) {
    job->instanceType.Set(static_cast<int32_t>(src.Signed(n, "instanceType", INT32_MIN, INT32_MAX, 0)));
  }
  if (src.Has(n, "mountType")) {
    job->mountType.Set(static_cast<int32_t>(src.Signed(n, "mountType", INT32_MIN, INT32_MAX, 0)));
  }
  if (src.Has(n, "blockLevel")) job->blockLevel.Set(src.Bool(n, "blockLevel", false));
  if (src.Has(n, "shortClientName")) job->shortClientName.Set(src.Text(n, "shortClientName"));
  if (src.Has(n, "snapEngine")) {
    job->snapEngine.Set(static_cast<uint32_t>(src.Unsigned(n, "snapEngine", UINT32_MAX, 0)));
  }
}

void ParseInit(const XmlSource& src, const pugi::xml_node& n, JobSpec* job) {
  src.CheckAttributes(n, {"realmId", "appId", "jobId", "jobToken", "storeNodeName", "streamNumber"});
  src.CheckChildren(n, {});
  DMInitParams& p = job->init;
  p.realmId = src.Unsigned(n, "realmId", UINT64_MAX, 0);
  p.appId = src.Unsigned(n, "appId", UINT64_MAX, 0);
  // The init element may give a jobId of its own; without one it takes the job's, which ParseJob
  // has to set first.
  p.jobId = src.Signed(n, "jobId", LLONG_MIN, LLONG_MAX, job->jobId);
  p.nField04 = static_cast<int32_t>(src.Signed(n, "streamNumber", INT32_MIN, INT32_MAX, 0));
  CopyText(src, n, "jobToken", p.jobToken, sizeof(p.jobToken));
  CopyText(src, n, "storeNodeName", p.storeNodeName, sizeof(p.storeNodeName));
}

RequestSpec ParseRequest(const XmlSource& src, const pugi::xml_node& n) {
  src.CheckAttributes(n, {"path", "wildcardMode", "listAsIs"});
  src.CheckChildren(n, {"options"});
  if (!src.Has(n, "path")) src.Fail(n, "<request> needs a 'path' attribute");
  RequestSpec r;
  r.srcPath = src.Text(n, "path");
  r.wildcardMode = static_cast<int32_t>(src.Signed(n, "wildcardMode", INT32_MIN, INT32_MAX, 0));
  r.listAsIs = src.Unsigned(n, "listAsIs", UINT64_MAX, 0);
  pugi::xml_node options = n.child("options");
  if (options) {
    // child() returns the first match only, so a second options element would be ignored silently
    // without this test.
    if (options.next_sibling("options")) src.Fail(options.next_sibling("options"), "a second <options>");
    r.hasOptions = true;
    r.options = OptionsText(src, options);
  }
  return r;
}

ArchiveFileSpec ParseArchiveFile(const XmlSource& src, const pugi::xml_node& n) {
  src.CheckAttributes(n, {"id", "archiveGroupId", "copyId", "realmId", "close"});
  src.CheckChildren(n, {"request"});
  if (!src.Has(n, "id")) src.Fail(n, "<archiveFile> needs an 'id' attribute");
  ArchiveFileSpec a;
  a.open.archiveFileId = static_cast<int32_t>(src.Signed(n, "id", INT32_MIN, INT32_MAX, 0));
  a.open.archiveGroupId = src.Unsigned(n, "archiveGroupId", UINT64_MAX, 0);
  a.open.copyId = static_cast<int32_t>(src.Signed(n, "copyId", INT32_MIN, INT32_MAX, 0));
  a.open.realmId = src.Unsigned(n, "realmId", UINT64_MAX, 0);
  // The close argument is 1 unless given, while the group, copy and realm ids default to 0.
  a.closeArgument = static_cast<int>(src.Signed(n, "close", INT32_MIN, INT32_MAX, 1));
  for (pugi::xml_node r : n.children("request")) a.requests.push_back(ParseRequest(src, r));
  return a;
}

void ParseJob(const XmlSource& src, const pugi::xml_node& root, JobSpec* job) {
  if (std::strcmp(root.name(), "job") != 0)
    src.Fail(root, std::string("the root element must be <job>, not <") + root.name() + ">");
  src.CheckAttributes(root, {"reader", "jobId"});
  src.CheckChildren(root, {"setters", "archiveFileList", "init", "archiveFile"});
  std::string reader = src.Text(root, "reader");
  if (reader.empty()) src.Fail(root, "<job> needs a 'reader' attribute (extent, filecollection or filelevel)");
  if (!ReaderKindFromName(reader, &job->reader)) {
    src.Fail(root, "unknown reader '" + reader + "' (extent, filecollection or filelevel)");
  }
  job->jobId = src.Signed(root, "jobId", LLONG_MIN, LLONG_MAX, 0);
  // Set here as well, because ParseInit runs only when the job has an init element.
  job->init.jobId = job->jobId;

  for (const char* single : {"setters", "archiveFileList", "init"}) {
    pugi::xml_node first = root.child(single);
    if (first && first.next_sibling(single)) {
      src.Fail(first.next_sibling(single), std::string("a second <") + single + ">");
    }
  }
  if (pugi::xml_node s = root.child("setters")) ParseSetters(src, s, job);
  if (pugi::xml_node i = root.child("init")) ParseInit(src, i, job);
  for (pugi::xml_node a : root.children("archiveFile")) job->archiveFiles.push_back(ParseArchiveFile(src, a));
  // Checked before the list is built, so a list derived from the archive files names at least one
  // id.
  if (job->archiveFiles.empty()) src.Fail(root, "the job names no <archiveFile>");

  pugi::xml_node list = root.child("archiveFileList");
  if (list) {
    src.CheckAttributes(list, {"none", "nonSnap"});
    job->nonSnap = static_cast<unsigned long>(src.Unsigned(list, "nonSnap", ULONG_MAX, 0));
    if (src.Bool(list, "none", false)) {
      job->hasArchiveFileList = false;
    } else {
      job->archiveFileList = list.text().get();
    }
    for (pugi::xml_node c : list.children()) {
      if (c.type() == pugi::node_element) src.Fail(c, "<archiveFileList> holds text only");
    }
  } else {
    // With no archiveFileList element, the ids are joined in document order: archive files 12 and
    // 15 give "12|15".
    std::string joined;
    for (const ArchiveFileSpec& a : job->archiveFiles) {
      if (!joined.empty()) joined += "|";
      joined += std::to_string(a.open.archiveFileId);
    }
    job->archiveFileList = joined;
  }
}

}  // namespace

// Malformed XML or a missing root leaves *job untouched. Past that point it is reset first, so
// after a failed parse it may hold part of the new job and must not be used.
bool ParseJobText(const std::string& text, const std::string& origin, JobSpec* job, std::string* error) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default);
  // Made before the result is looked at, as it also turns the parser's byte offset into a line
  // number.
  XmlSource src(text, origin);
  if (!parsed) {
    *error =
        origin + ":" + std::to_string(src.LineOfOffset(parsed.offset)) + ": malformed XML: " + parsed.description();
    return false;
  }
  pugi::xml_node root = doc.document_element();
  if (!root) {
    *error = origin + ": no root element";
    return false;
  }
  try {
    *job = JobSpec();
    ParseJob(src, root, job);
  } catch (const InputError& e) {
    *error = e.what();
    return false;
  }
  return true;
}

// The path doubles as the origin shown in error messages.
bool LoadJobFile(const std::string& path, JobSpec* job, std::string* error) {
  std::string text;
  if (!ReadWholeFile(path, &text, error)) return false;
  return ParseJobText(text, path, job, error);
}

}  // namespace dmhost
