// Flag parsing with the conventions of the runner's command line.
#include "cli/flags.hpp"

namespace mavo::cli {

// The target gets its default straight away, so a flag absent from the arguments keeps it.
// Registering a name again replaces the earlier entry.
void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_[name] = Flag{false, target, nullptr, std::move(def), std::move(usage)};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  // A boolean's default is kept as text only for PrintUsage.
  flags_[name] = Flag{true, nullptr, target, def ? "true" : "false", std::move(usage)};
}

// flags_ is a std::map, so flags print in name order. A default is shown only for string flags
// whose default is non-empty.
void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    out << "  -" << name << (f.isBool ? "" : " string") << "\n    \t" << f.usage;
    if (!f.isBool && !f.def.empty()) out << " (default \"" << f.def << "\")";
    out << "\n";
  }
}

Result<> FlagSet::failWithUsage(std::string text, std::ostream& out) {
  // A help request prints only the summary, yet still returns an error so the caller stops.
  if (text != "flag: help requested") out << text << "\n";
  PrintUsage(out);
  return fail(std::move(text));
}

Result<> FlagSet::Parse(const std::vector<std::string>& args, std::ostream& usageOut) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Parsing stops at the first argument that does not start with '-', and a lone "-" also stops
    // it.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = arg.substr(dashes);
    // Bodies such as "---x" or "-=v" are rejected.
    if (body.empty() || body[0] == '-' || body[0] == '=') return failWithUsage("bad flag syntax: " + arg, usageOut);
    std::string name = body, value;
    bool hasValue = false;
    // The split is at the first '=', so --name=a=b gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are treated as requests only when no flag of that name is defined.
      if (name == "help" || name == "h") return failWithUsage("flag: help requested", usageOut);
      return failWithUsage("flag provided but not defined: -" + name, usageOut);
    }
    Flag& f = it->second;
    // A boolean never consumes the next argument: in "-x false", the word "false" stops parsing
    // and becomes the first remaining argument.
    if (f.isBool) {
      if (!hasValue) {
        *f.boolean = true;
      } else if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
        *f.boolean = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                 value == "False") {
        *f.boolean = false;
      } else {
        return failWithUsage("invalid boolean value \"" + value + "\" for -" + name + ": parse error", usageOut);
      }
      continue;
    }
    if (!hasValue) {
      // A string flag written without '=' takes the next argument even when that argument starts
      // with '-'.
      if (i + 1 >= args.size()) return failWithUsage("flag needs an argument: -" + name, usageOut);
      value = args[++i];
    }
    *f.str = value;
  }
  // Everything from the first non-flag onward is kept unparsed, including any flags that come
  // after it.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace mavo::cli
