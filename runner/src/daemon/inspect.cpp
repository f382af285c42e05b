// Host inspection: ordinary machine tools run with a time and output bound, collected into one record.
#include "daemon/inspect.hpp"

#include <cerrno>
#include <cmath>
#include <sys/stat.h>

#include <fmt/format.h>

#include "daemon/tool_run.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/process.hpp"
#include "store/store.hpp"

namespace mavo::daemon {
namespace {

// The whole part of a positive numeric pid as decimal text; empty when there is none.
std::string pidText(const nlohmann::json& status) {
  // Anything but a JSON object yields no pid text, and so no process section. That includes the
  // null status that inspect keeps when status.json is missing or unreadable.
  if (!status.is_object()) return {};
  auto it = status.find("pid");
  if (it == status.end() || !it->is_number()) return {};
  // Unsigned and signed integers are read separately so large values print exactly; zero and
  // negative values give empty text.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > 0 ? std::to_string(v) : std::string();
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v > 0 ? std::to_string(v) : std::string();
  }
  // A floating pid such as 4321.9 is truncated and printed without decimals, giving "4321". NaN
  // fails the v > 0 test and yields empty text.
  double v = it->get<double>();
  if (!(v > 0)) return {};
  return fmt::format("{:.0f}", std::trunc(v));
}

}  // namespace

nlohmann::json runBounded(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                          std::stop_token stop) {
  // Checked here so a vanished working directory is not reported as a missing tool.
  struct stat st {};
  // An empty dir means the daemon's own directory, so only a named one is checked. The early
  // answer has the same shape as any other failure: empty output, truncated false and an error.
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
    return {{"output", ""}, {"truncated", false}, {"error", "chdir " + dir + ": " + errnoText(errno)}};
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.cwd = dir;
  opts.timeout = BoundedRunLimit;
  opts.outputCap = BoundedOutputCap;
  opts.mergeStderr = true;
  opts.stop = stop;
  auto run = runCommand(argv, opts);
  // When runCommand itself fails, output is empty and truncated is false. Otherwise output passes
  // through validUtf8 before it goes into the JSON string.
  nlohmann::json result = {{"output", run ? validUtf8(run->out) : std::string()},
                           {"truncated", run && run->truncated}};
  // The error key is added only when runFailure reports one.
  if (auto failure = runFailure(run)) result["error"] = *failure;
  return result;
}

nlohmann::json inspect(const std::string& dataDir, const std::string& sessionId, std::stop_token stop) {
  nlohmann::json status = nullptr;
  std::string cwd;
  if (auto id = model::SessionId::parse(sessionId)) {  // an id that could step outside sessions/ is absent
    std::string sessionDir = store::SessionDirectory(dataDir, *id);
    // A status or spec that is missing, unreadable or not an object leaves status null and cwd
    // empty. The git tools then run in the daemon's own directory.
    if (auto s = store::ReadJSON(joinPath(sessionDir, "status.json")); s && s->is_object()) status = *s;
    if (auto spec = store::ReadJSON(joinPath(sessionDir, "spec.json")); spec && spec->is_object()) {
      auto it = spec->find("cwd");
      if (it != spec->end() && it->is_string()) cwd = it->get<std::string>();
    }
  }

  nlohmann::json record;
  record["status"] = status;
  record["git"] = {
      {"status", runBounded(cwd, "git", {"status", "--short", "--branch"}, stop)},
      {"diff", runBounded(cwd, "git", {"diff", "--no-ext-diff", "--"}, stop)},
      {"diffStaged", runBounded(cwd, "git", {"diff", "--cached", "--no-ext-diff", "--"}, stop)},
      {"commits", runBounded(cwd, "git", {"log", "-10", "--pretty=format:%h%x09%an%x09%s"}, stop)},
  };
  // The process section appears only when status.json records a positive pid.
  if (std::string pid = pidText(status); !pid.empty()) {
    record["process"] = {
        {"tree", runBounded("", "ps", {"-o", "pid=,ppid=,%cpu=,rss=,etime=,command=", "-p", pid}, stop)},
        {"openPorts", runBounded("", "lsof", {"-Pan", "-p", pid, "-i"}, stop)},
    };
  }
  // GPU use is queried for the whole machine, not filtered by the session's pid.
  record["gpu"] =
      runBounded("", "nvidia-smi", {"--query-compute-apps=pid,used_memory", "--format=csv,noheader,nounits"}, stop);
  return record;
}

model::Envelope commandResultEnvelope(const std::string& runnerId, const std::string& sessionId,
                                      const std::string& requestId, nlohmann::json record) {
  return model::NewEnvelope(runnerId, "command.result", sessionId,
                            nlohmann::json{{"requestId", requestId}, {"result", std::move(record)}});
}

}  // namespace mavo::daemon
