// Base of the generated message classes: a message is a record that reads
// itself from and writes itself to XML text.
//
// Decode never throws and never crashes on bad input: text that is not
// well-formed XML, a wrong root element, or a field whose text does not fit
// its type (a number that is not a number or out of range) fails the whole
// decode. After a failed decode the message holds its defaults. Unknown
// elements and attributes are ignored, so newer writers stay readable.
#pragma once

#include <pugixml.hpp>
#include <string>

class CNMessageBase {
 public:
  virtual ~CNMessageBase() = default;

  // Replaces the message with the one in `xml`. False (message cleared, and
  // `error` set when given) on malformed text.
  bool Decode(char const* xml, std::string* error = nullptr);
  bool Decode(std::string const& xml, std::string* error = nullptr);
  // The message as XML text, which Decode reads back.
  std::string Encode() const;

  // Restores every field's default.
  virtual void Clear() = 0;
  // Name of the message's root element.
  virtual char const* ElementName() const = 0;

  // Reads the fields from `node` (the root element); false with `error` on a
  // malformed field. Used by Decode and by vsXMLFile.
  virtual bool DecodeElement(pugi::xml_node const& node, std::string* error) = 0;
  // Writes the fields into `node` (an empty root element).
  virtual void EncodeElement(pugi::xml_node& node) const = 0;

 protected:
  CNMessageBase() = default;
  CNMessageBase(const CNMessageBase&) = default;
  CNMessageBase& operator=(const CNMessageBase&) = default;
};
