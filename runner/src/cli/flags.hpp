// A small flag parser: -name value, --name=value, bare booleans; stops at the first non-flag.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "mavo/common/error.hpp"

namespace mavo::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);

  // On a rejected flag or a help request the summary goes to `usageOut` and the parser's error is returned.
  Result<> Parse(const std::vector<std::string>& args, std::ostream& usageOut);
  void PrintUsage(std::ostream& out) const;
  const std::vector<std::string>& remaining() const { return rest_; }

 private:
  struct Flag {
    bool isBool;
    std::string* str;
    bool* boolean;
    std::string def;
    std::string usage;
  };
  Result<> failWithUsage(std::string text, std::ostream& out);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace mavo::cli
