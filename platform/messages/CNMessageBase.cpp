/*
 * Converts between XML text and a message object, leaving the element name and the fields to the
 * derived class through ElementName, DecodeElement and EncodeElement. Decode clears the object
 * first and again when the fields fail, so a failed decode leaves an empty message, not a
 * half-filled one. Each call builds its own pugixml document.
 */
#include "interfaces/CNMessageBase.h"

#include <sstream>

bool CNMessageBase::Decode(char const* xml, std::string* error) {
  Clear();
  if (!xml) {
    if (error) *error = "no text";
    return false;
  }
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_string(xml, pugi::parse_default);
  if (!parsed) {
    if (error) {
      *error = std::string("offset ") + std::to_string(parsed.offset) + ": " + parsed.description();
    }
    return false;
  }
  pugi::xml_node root = doc.document_element();
  int elements = 0;
  // Counts top-level elements because pugixml accepts "<a/><b/>" and document_element returns just
  // the first one; comments around the root do not count.
  for (pugi::xml_node n : doc.children()) {
    if (n.type() == pugi::node_element) ++elements;
  }
  if (elements != 1) {
    if (error) *error = "the text holds " + std::to_string(elements) + " root elements; a message has one";
    return false;
  }
  if (std::string(root.name()) != ElementName()) {
    if (error) *error = std::string("root element <") + root.name() + "> is not <" + ElementName() + ">";
    return false;
  }
  if (!DecodeElement(root, error)) {
    Clear();
    return false;
  }
  return true;
}

bool CNMessageBase::Decode(std::string const& xml, std::string* error) { return Decode(xml.c_str(), error); }

std::string CNMessageBase::Encode() const {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child(ElementName());
  EncodeElement(root);
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration);
  return out.str();
}
