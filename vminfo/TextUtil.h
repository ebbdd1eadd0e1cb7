// Small text helpers of the service.
#pragma once

#include <string>
#include <vector>

namespace vminfo {

std::string Trim(const std::string& text);  // drops spaces, tabs, CR and LF at both ends
std::vector<std::string> Split(const std::string& text, char separator);
std::string ToLower(std::string text);                              // ASCII only
bool EqualsIgnoreCase(const std::string& a, const std::string& b);  // ASCII only
bool EndsWithIgnoreCase(const std::string& text, const std::string& suffix);

}  // namespace vminfo
