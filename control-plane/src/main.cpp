// mavo-control-plane: serve (no arguments), mint a registration token for scripts, or the one-shot scans.
#include <malloc.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "records/json_records.hpp"
#include "http/server.hpp"
#include "toolchain/inventory.hpp"
#include "toolchain/service.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/timefmt.hpp"

namespace {

using namespace mavo;
using namespace mavo::cp;

int die(const std::string& text) {
  std::fprintf(stderr, "mavo-control-plane: %s\n", text.c_str());
  return 1;
}

const char* kUsage =
    "usage: mavo-control-plane                    serve (configured by CONTROL_PLANE_* variables)\n"
    "       mavo-control-plane registration-token (--host-id ID | --alias NAME [--hostname H] [--user U] [--port P])\n"
    "                                             [--this-computer]\n"
    "       mavo-control-plane --scan-local | --scan-ssh\n";

std::string dataDirFromEnv() {
  const char* d = std::getenv("CONTROL_PLANE_DATA_DIR");
  return d && *d ? std::string(d) : joinPath(userHome(), ".mavo-control-plane");
}

std::string thisAccount() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_name) return {};
  return pw.pw_name;
}

int registrationToken(const std::vector<std::string>& args) {
  std::string hostId, alias, hostname, user;
  int port = 22;
  bool thisComputer = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string portText;
    bool ok = true;
    if (args[i] == "--host-id") ok = value(hostId);
    else if (args[i] == "--alias") ok = value(alias);
    else if (args[i] == "--hostname") ok = value(hostname);
    else if (args[i] == "--user") ok = value(user);
    else if (args[i] == "--this-computer") thisComputer = true;
    else if (args[i] == "--port") {
      ok = value(portText);
      if (ok) port = std::atoi(portText.c_str());
      ok = ok && port >= 1 && port <= 65535;
    } else return die("unknown argument " + args[i] + "\n" + kUsage);
    if (!ok) return die("bad value for " + args[i]);
  }
  if (hostId.empty() == alias.empty()) return die(std::string("name the machine with --host-id or --alias\n") + kUsage);
  if (thisComputer && !user.empty() && user != thisAccount())
    return die("--this-computer: this computer is reached as " + thisAccount() + ", not as " + user);
  auto store = Store::open(dataDirFromEnv());
  if (!store) return die(store.error().text);
  if (hostId.empty()) {
    auto hosts = (*store)->hosts();
    if (!hosts) return die(hosts.error().text);
    for (const auto& h : *hosts)
      if (h.alias == alias) hostId = h.id;
    if (hostId.empty()) {
      Host h;
      h.id = newId();
      h.alias = alias;
      h.hostname = hostname.empty() ? alias : hostname;
      if (!user.empty()) h.user = user;
      h.port = port;
      h.createdAt = nowTimestamp();
      if (auto r = (*store)->insertHost(h); !r) return die(r.error().text);
      hostId = h.id;
    }
  }
  if (thisComputer) {
    // Work for this computer runs as the control plane's own account; a record naming another account is a
    // login of its own and goes through ssh.
    auto h = (*store)->host(hostId);
    if (!h) return die(h.error().text);
    if (*h && (*h)->user && !(*h)->user->empty() && *(*h)->user != thisAccount())
      return die("--this-computer: this computer is reached as " + thisAccount() + ", and the machine names " +
                 *(*h)->user);
    auto marked = (*store)->markThisComputer(hostId);
    if (!marked) return die(marked.error().text);
    if (!*marked) return die("no machine with id " + hostId);
  }
  auto minted = mintRegistrationToken(**store, hostId);
  if (!minted) return die(minted.error().text);
  if (!*minted) return die("no machine with id " + hostId);
  std::printf("%s\n", (*minted)->token.c_str());
  return 0;
}

// The desktop shell's one-shot scans: one JSON document on standard output, or a message and status 1.
int oneShotScan(const std::string& flag) {
  try {
    if (flag == "--scan-ssh") {
      std::puts(toolchain::sshInventory(userHome()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      return 0;
    }
    auto report = toolchain::scanLocalReport(toolchain::builtinCatalog());
    if (!report) return die(report.error().text);
    std::puts(report->c_str());
    return 0;
  } catch (const std::exception& e) {
    return die(std::string("scan: ") + e.what());
  }
}

int serve() {
  // Relayed terminal output is a stream of large short-lived buffers; letting malloc hand them back to the
  // kernel after each frame costs a page fault per page on the next one.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  auto config = configFromEnvironment();
  if (!config) return die(config.error().text);
  // Many runners each hold a socket; take what the hard limit allows.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  auto store = Store::open(config->dataDir);
  if (!store) return die(store.error().text);
  App app(*config, std::move(*store));
  if (auto r = runServer(app, config->host, config->port); !r) return die(r.error().text);
  if (slowWorkInFlight() > 0) {
    // A probe or install still runs on a worker and uses the App: leave without tearing it down.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return serve();
  if (args[0] == "--scan-local" || args[0] == "--scan-ssh") return oneShotScan(args[0]);
  if (args[0] == "registration-token") return registrationToken({args.begin() + 1, args.end()});
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args[0] == "version" || args[0] == "--version") {
    std::puts("0.1.0");
    return 0;
  }
  return die("unknown argument " + args[0] + "\n" + kUsage);
}
