// The named commands the interface may call, their argument decoding, and where each one runs.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "launcher.hpp"
#include "mavo/common/error.hpp"
#include "secrets.hpp"
#include "updater.hpp"
#include "worker_pool.hpp"

namespace mavo::desktop {

using Json = nlohmann::json;

// What the core needs from the platform layer. Implementations must accept calls from any thread.
class DesktopHost {
 public:
  virtual ~DesktopHost() = default;
  // Delivers an event to the page as data ("oauth-callback").
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Starts the user's default browser on an already allowed URL, without waiting for it.
  virtual Result<> openUrl(const std::string& url) = 0;
  // Ends the program with this status (after uninstall).
  virtual void exitProcess(int status) = 0;
  // Shows a desktop notification.
  virtual Result<> notify(const std::string& title, const std::string& body) = 0;
  // The native file-open dialog, called on the main thread: the chosen path as UTF-8, or none when cancelled.
  virtual Result<std::optional<std::string>> pickFile(const std::string& title, const std::string& directory) = 0;
  // Replaces the running program with a fresh start of itself; answers only when that failed.
  virtual Result<> restart() = 0;
};

// Everything the commands share: the host, the secret store and the control plane runtime. Lives for the
// whole program; the worker pool is destroyed first, so no task outlives the rest.
struct DesktopContext {
  DesktopHost& host;
  SecretStore secrets;
  LauncherConfig launcher;
  DesktopRuntime runtime;
  Updater updater;
  WorkerPool pool;

  DesktopContext(DesktopHost& h, SecretStore s, LauncherConfig l, UpdaterConfig u = updaterConfigFromEnvironment())
      : host(h), secrets(std::move(s)), launcher(std::move(l)), updater(std::move(u)) {}
  ~DesktopContext() = default;
};

enum class Runs { onCallingThread, asynchronously };

struct Command {
  std::string_view name;
  Runs runs;
  std::function<Result<Json>(DesktopContext&, const Json& args)> body;
};

// The one table of everything the page may call: the thirteen commands in the order the interface
// documentation lists them, then the platform's notifications, file dialog, restart and updater.
const std::vector<Command>& commandTable();

using Reply = std::function<void(Result<Json>)>;

// Runs a command by name. Commands that run on the calling thread reply before this returns; the others
// reply from a worker thread (the platform layer moves the reply to its main thread). Unknown names and
// bad arguments are refused with a text, and nothing is changed.
void invokeCommand(DesktopContext& ctx, std::string_view name, const Json& args, Reply reply);

// Argument decoding, exposed for tests.
namespace args {
Result<std::string> text(std::string_view command, const Json& args, std::string_view key);
Result<std::optional<std::string>> textOrNull(std::string_view command, const Json& args, std::string_view key);
Result<std::uint16_t> port(std::string_view command, const Json& args, std::string_view key);
}  // namespace args

}  // namespace mavo::desktop

namespace mavo::desktop {

// Brings back a control plane the user already approved. Never fails: problems are printed to standard
// error (or the given sink) with their fixed prefixes and the window opens regardless. The platform runs it
// off its main thread; onBringUp is called, on the same thread, just before a control plane is started or
// probed, so the window can say what it is waiting for.
void runStartupStep(DesktopContext& ctx, const std::function<void(std::string_view)>& printLine = {},
                    const std::function<void()>& onBringUp = {});

}  // namespace mavo::desktop

namespace mavo::desktop {
// The consent secret approves running the local service only when it holds exactly the consent value.
bool consented(const std::optional<std::string>& value);
}  // namespace mavo::desktop
