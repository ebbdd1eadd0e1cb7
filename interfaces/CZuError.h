// The product's error object: success, or a failure with a family, a code
// and a text. Outside components return it by value; callers test it with
// IsError() and print Text().
#pragma once

#include <string>

class CZuError {
 public:
  // Error families.
  enum Family { kNone = 0, kSystem = 1, kVirtualServer = 2, kStream = 3, kFile = 4 };

  CZuError() = default;  // success
  CZuError(int family, int code, std::string text) : family_(family), code_(code), text_(std::move(text)) {}

  static CZuError Success() { return CZuError(); }
  // A system error from an errno value, with what was being done.
  static CZuError FromErrno(int err, const std::string& what);

  bool IsError() const { return family_ != kNone; }
  bool IsSuccess() const { return family_ == kNone; }
  int Family() const { return family_; }
  int Code() const { return code_; }
  // "" for success.
  const std::string& Text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }

 private:
  int family_ = kNone;
  int code_ = 0;
  std::string text_;
};
