/*
 * Loads a message from the file at path_ and saves it back, leaving the XML work to the message's
 * Decode and Encode. Both calls clear error_ first and on failure return false with the path and
 * reason in it.
 */
#include "interfaces/vsXMLFile.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "interfaces/CNMessageBase.h"

bool vsXMLFile::Load(CNMessageBase& message) {
  message.Clear();
  error_.clear();
  struct stat st;
  if (stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = path_ + ": not a readable file";
    return false;
  }
  // Checked before reading, so an oversized file is not pulled into memory.
  if (st.st_size > kMaxFileSize) {
    error_ = path_ + ": larger than " + std::to_string(kMaxFileSize) + " bytes";
    return false;
  }
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) {
    error_ = path_ + ": read error";
    return false;
  }
  std::string why;
  if (!message.Decode(text.str(), &why)) {
    error_ = path_ + ": " + why;
    return false;
  }
  return true;
}

bool vsXMLFile::Save(CNMessageBase const& message) {
  error_.clear();
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out << message.Encode();
  out.close();
  // Tested after close, because buffered data may reach the file only then.
  if (!out) {
    error_ = path_ + ": cannot be written";
    return false;
  }
  return true;
}
