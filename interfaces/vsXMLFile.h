// XML file reader: loads a message (CNMessageBase) from a file and saves one.
//
// Load refuses a missing or unreadable file, a file larger than kMaxFileSize,
// text that is not well-formed XML, a root element that is not the
// message's, and malformed fields; the message then holds its defaults and
// lastError() says what and where ("<path>: ..."). Nothing throws.
#pragma once

#include <string>

class CNMessageBase;

class vsXMLFile {
 public:
  static constexpr long long kMaxFileSize = 64LL * 1024 * 1024;

  explicit vsXMLFile(std::string const& path) : path_(path) {}

  bool Load(CNMessageBase& message);
  // Writes the message's text, replacing the file. False on a write error.
  bool Save(CNMessageBase const& message);

  std::string const& lastError() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};
