// Events of the product: the debug-event reporter (EvDebug) and an event
// with its arguments (EvEvent), which the job client raises.
//
// EvDebug lines go to the component log "EvDebug" (EvDebug.log in the log
// folder, docs/settings.md) as "<origin>: <text>" (Debug) or
// "ERROR <origin>: <text>" (Error). They never fail the caller.
#pragma once

#include <string>
#include <vector>

class EvDebug {
 public:
  // `origin` names the caller, typically its full signature.
  static void Debug(char const* origin, char const* format, ...) __attribute__((format(printf, 2, 3)));
  static void Error(char const* origin, char const* format, ...) __attribute__((format(printf, 2, 3)));
};

class EvEvent : public EvDebug {
 public:
  enum ArgumentType { kArgText = 11 };

  struct Argument {
    int type;
    std::string value;
  };

  EvEvent() = default;
  virtual ~EvEvent() = default;

  void addArgument(int type, std::string const& value) { arguments_.push_back(Argument{type, value}); }
  EvEvent& operator<<(std::string const& text) {
    addArgument(kArgText, text);
    return *this;
  }
  EvEvent& operator<<(char const* text) { return *this << std::string(text ? text : ""); }

  std::vector<Argument> const& arguments() const { return arguments_; }
  void clearArguments() { arguments_.clear(); }

 private:
  std::vector<Argument> arguments_;
};
