/*
 * Maps the page's command names to handlers over the shared DesktopContext, decodes each handler's
 * arguments, and decides whether it runs inline or on the worker pool. invokeCommand finds the
 * entry in commandTable, refuses unknown names and non-object arguments, and turns any exception
 * into an error result before it reaches the Reply. The handlers share the secret store, launcher
 * config, runtime, updater and host held in the context. The setup handlers rely on an order: a
 * control token is read or created, consent is stored or checked, and only then is the control
 * plane started. runStartupStep repeats that order at program start for a user who has already
 * consented.
 */
#include "commands.hpp"

#include <unistd.h>

#include "local_tools.hpp"
#include "mavo/common/process.hpp"
#include "oauth.hpp"
#include "uninstall.hpp"

namespace mavo::desktop {

bool consented(const std::optional<std::string>& v) { return v && *v == kConsentValue; }

namespace args {
namespace {
// It produces messages such as "invalid args `port` for command `grant_remote_access`: expected an
// integer from 0 to 65535".
std::unexpected<Error> invalid(std::string_view command, std::string_view key, std::string_view why) {
  return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why));
}
// Null or non-object args give nullptr, so every key reads as missing.
const Json* lookup(const Json& a, std::string_view key) {
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}
}  // namespace

// A missing key and a non-string value are refused with different reasons.
Result<std::string> text(std::string_view command, const Json& a, std::string_view key) {
  const Json* v = lookup(a, key);
  if (!v) return invalid(command, key, "missing required key " + std::string(key));
  if (!v->is_string()) return invalid(command, key, "expected a string");
  return v->get<std::string>();
}

// Absent and null both decode to an empty optional; any other non-string type is refused.
Result<std::optional<std::string>> textOrNull(std::string_view command, const Json& a, std::string_view key) {
  const Json* v = lookup(a, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid(command, key, "expected a string or null");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::uint16_t> port(std::string_view command, const Json& a, std::string_view key) {
  const Json* v = lookup(a, key);
  if (!v) return invalid(command, key, "missing required key " + std::string(key));
  if (!v->is_number_integer()) return invalid(command, key, "expected an integer from 0 to 65535");
  // nlohmann stores non-negative integers as unsigned and negative ones as signed, so each kind is
  // range-checked on its own terms: 70000 fails the unsigned test, -1 fails the signed one, and
  // 8080 passes. Floats such as 80.0 fail the integer test above.
  if (v->is_number_unsigned() ? v->get<std::uint64_t>() > 65535 : v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > 65535)
    return invalid(command, key, "expected an integer from 0 to 65535");
  // The value has already been confined to 0..65535, so reading it as int64 and narrowing it
  // cannot lose bits.
  return static_cast<std::uint16_t>(v->get<std::int64_t>());
}

}  // namespace args

namespace {

// Declares var as the result of expr and returns its error early. The lines that follow
// dereference var, which relies on this check having passed.
#define TRY(var, expr)                                   \
  auto var = (expr);                                     \
  if (!var) return std::unexpected(var.error())

// The page receives the token together with the control plane's URL, so it can authenticate to it
// directly.
Json bootstrap(const DesktopContext& ctx, const std::string& token) {
  return Json{{"clientToken", token}, {"controlPlaneUrl", ctx.launcher.url()}};
}


// The token is created before consent is recorded, and consent is recorded before the control
// plane starts. If startup fails, the consent stays stored, and the next launch retries through
// runStartupStep.
Result<Json> initializeDesktop(DesktopContext& ctx, const Json&) {
  TRY(token, readOrCreateControlToken(ctx.secrets));
  TRY(stored, ctx.secrets.write(kConsentAccount, kConsentValue));
  TRY(up, ensureControlPlane(ctx.launcher, ctx.runtime, ctx.pool, *token));
  return bootstrap(ctx, *token);
}

// Unlike initializeDesktop, this handler never records consent; it only continues when consent was
// already given.
Result<Json> resumeDesktop(DesktopContext& ctx, const Json&) {
  TRY(consent, ctx.secrets.read(kConsentAccount));
  if (!consented(*consent)) return fail("Desktop setup has not been approved");
  TRY(token, readOrCreateControlToken(ctx.secrets));
  TRY(up, ensureControlPlane(ctx.launcher, ctx.runtime, ctx.pool, *token));
  return bootstrap(ctx, *token);
}

Result<Json> desktopSetupStatus(DesktopContext& ctx, const Json&) {
  TRY(consent, ctx.secrets.read(kConsentAccount));
  TRY(token, ctx.secrets.read(kControlTokenAccount));
  // A control plane is only probed when a token is already stored. This status check never creates
  // a token or starts anything.
  bool running = *token && controlPlaneAccepts(ctx.launcher, **token);
  return Json{{"consented", consented(*consent)}, {"controlPlaneRunning", running}};
}

// The result of stopping is not reported; the page always gets null.
Result<Json> prepareForUpdate(DesktopContext& ctx, const Json&) {
  stopControlPlane(ctx.launcher, ctx.runtime);
  return Json(nullptr);
}

Result<Json> storeSecret(DesktopContext& ctx, const Json& a) {
  TRY(reference, args::text("store_secret", a, "reference"));
  TRY(value, args::text("store_secret", a, "value"));
  TRY(written, ctx.secrets.write(*reference, *value));
  return Json(nullptr);
}

Result<Json> secretExists(DesktopContext& ctx, const Json& a) {
  TRY(reference, args::text("secret_exists", a, "reference"));
  TRY(value, ctx.secrets.read(*reference));
  // It answers with a boolean only, so the secret's value never reaches the page.
  return Json(value->has_value());
}

Result<Json> deleteSecret(DesktopContext& ctx, const Json& a) {
  TRY(reference, args::text("delete_secret", a, "reference"));
  TRY(removed, ctx.secrets.remove(*reference));
  return Json(nullptr);
}

// All four arguments are decoded before anything is granted, so a bad argument changes nothing. A
// null identity is passed on as an empty optional.
Result<Json> grantRemote(DesktopContext&, const Json& a) {
  TRY(destination, args::text("grant_remote_access", a, "destination"));
  TRY(port, args::port("grant_remote_access", a, "port"));
  TRY(identity, args::textOrNull("grant_remote_access", a, "identity"));
  TRY(publicKey, args::text("grant_remote_access", a, "publicKey"));
  TRY(granted, grantRemoteAccess(GrantRequest{*destination, *port, *identity, *publicKey}));
  return Json(nullptr);
}

// The bundled program is run once with the given flag, and its output is returned to the page as
// one JSON value.
Result<Json> scan(DesktopContext& ctx, std::string_view flag) {
  TRY(program, ctx.launcher.programPath());
  TRY(out, oneShotScan(*program, flag));
  return Json(*out);
}

Result<Json> startOauth(DesktopContext& ctx, const Json&) {
  // The callback may fire after this command has replied, so it captures the host by pointer; the
  // context lives for the whole program.
  DesktopHost* host = &ctx.host;
  TRY(port, startOauthListener([host](const OauthCallback& cb) {
    Json payload = {{"code", cb.code ? Json(*cb.code) : Json(nullptr)},
                    {"error", cb.error ? Json(*cb.error) : Json(nullptr)}};
    host->emit("oauth-callback", payload);
  }));
  // The page gets the port the listener bound, and the result arrives later as an "oauth-callback"
  // event.
  return Json(*port);
}

Result<Json> openExternal(DesktopContext& ctx, const Json& a) {
  TRY(url, args::text("open_external", a, "url"));
  // The URL is checked against the allow rule before the host sees it; a refused URL is never
  // opened.
  if (!isExternalUrlAllowed(*url)) return fail(std::string(kExternalUrlRefused));
  TRY(opened, ctx.host.openUrl(*url));
  return Json(nullptr);
}

// The order is fixed: stop the control plane, forget the token and the consent while ignoring any
// failure, then schedule the removal script with this process's pid and exit. If scheduling fails,
// the error is returned and the program keeps running, with its secrets already removed.
Result<Json> uninstallDesktop(DesktopContext& ctx, const Json&) {
  stopControlPlane(ctx.launcher, ctx.runtime);
  (void)ctx.secrets.remove(kControlTokenAccount);
  (void)ctx.secrets.remove(kConsentAccount);
  auto exe = executablePath();
  // When the executable's path is unknown, the plan is built without it.
  UninstallPlan plan = buildUninstallPlan(exe ? std::optional<std::string>(*exe) : std::nullopt);
  TRY(scheduled, scheduleRemoval(uninstallScript(::getpid(), plan)));
  ctx.host.exitProcess(0);
  return Json(nullptr);
}

Result<Json> notificationShow(DesktopContext& ctx, const Json& a) {
  TRY(title, args::text("notification_show", a, "title"));
  TRY(body, args::textOrNull("notification_show", a, "body"));
  // A missing or null body is shown as an empty string.
  TRY(shown, ctx.host.notify(*title, body->value_or("")));
  return Json(nullptr);
}

Result<Json> dialogOpen(DesktopContext& ctx, const Json& a) {
  TRY(title, args::textOrNull("dialog_open", a, "title"));
  TRY(directory, args::textOrNull("dialog_open", a, "directory"));
  TRY(chosen, ctx.host.pickFile(title->value_or(""), directory->value_or("")));
  // A cancelled dialog answers null instead of a path.
  return *chosen ? Json(**chosen) : Json(nullptr);
}

// The control plane is stopped before the restart. Since the host's restart only returns on
// failure, the page hears back only when the restart did not happen.
Result<Json> processRestart(DesktopContext& ctx, const Json&) {
  stopControlPlane(ctx.launcher, ctx.runtime);
  TRY(restarted, ctx.host.restart());
  return Json(nullptr);
}

Result<Json> updaterCheck(DesktopContext& ctx, const Json&) {
  TRY(offer, ctx.updater.check());
  // When no update is offered, the page receives null.
  if (!*offer) return Json(nullptr);
  const UpdateOffer& o = **offer;
  return Json{{"version", o.version}, {"currentVersion", ctx.updater.config().currentVersion},
              {"date", o.pubDate}, {"body", o.notes}};
}

// Progress goes to the page as "updater-progress" events while the command runs.
Result<Json> updaterDownload(DesktopContext& ctx, const Json&) {
  DesktopHost* host = &ctx.host;
  // The three callbacks send "started" with an optional length, then "progress" with each chunk's
  // size, then "finished". They emit from whatever thread the updater calls them on.
  DownloadEvents events{
      [host](std::optional<std::uint64_t> length) {
        host->emit("updater-progress", Json{{"event", "started"},
                                            {"contentLength", length ? Json(*length) : Json(nullptr)}});
      },
      [host](std::uint64_t chunk) { host->emit("updater-progress", Json{{"event", "progress"}, {"chunkLength", chunk}}); },
      [host] { host->emit("updater-progress", Json{{"event", "finished"}}); }};
  TRY(done, ctx.updater.download(events));
  return Json(nullptr);
}

Result<Json> updaterInstall(DesktopContext& ctx, const Json&) {
  TRY(done, ctx.updater.install());
  return Json(nullptr);
}

#undef TRY

}  // namespace

const std::vector<Command>& commandTable() {
  // The table is a function-local static, so it is built once, on first use, with thread-safe
  // initialisation. Long-running or blocking commands are marked asynchronously so they do not
  // hold the caller's thread.
  static const std::vector<Command> table = {
      {"initialize_desktop", Runs::asynchronously, initializeDesktop},
      {"resume_desktop", Runs::asynchronously, resumeDesktop},
      {"desktop_setup_status", Runs::onCallingThread, desktopSetupStatus},
      {"prepare_for_update", Runs::onCallingThread, prepareForUpdate},
      {"store_secret", Runs::onCallingThread, storeSecret},
      {"secret_exists", Runs::onCallingThread, secretExists},
      {"delete_secret", Runs::onCallingThread, deleteSecret},
      {"grant_remote_access", Runs::asynchronously, grantRemote},
      {"scan_local_toolchain", Runs::asynchronously,
       [](DesktopContext& ctx, const Json&) { return scan(ctx, "--scan-local"); }},
      {"scan_local_ssh", Runs::asynchronously,
       [](DesktopContext& ctx, const Json&) { return scan(ctx, "--scan-ssh"); }},
      {"start_oauth_listener", Runs::onCallingThread, startOauth},
      {"open_external", Runs::onCallingThread, openExternal},
      {"uninstall_desktop", Runs::onCallingThread, uninstallDesktop},
      // What the platform adds for the interface: notifications, the file-open dialog, restart after an update.
      {"notification_permission_granted", Runs::onCallingThread,
       [](DesktopContext&, const Json&) -> Result<Json> { return Json(true); }},
      {"notification_request_permission", Runs::onCallingThread,
       [](DesktopContext&, const Json&) -> Result<Json> { return Json("granted"); }},
      {"notification_show", Runs::asynchronously, notificationShow},
      {"dialog_open", Runs::onCallingThread, dialogOpen},
      {"process_restart", Runs::onCallingThread, processRestart},
      {"updater_check", Runs::asynchronously, updaterCheck},
      {"updater_download", Runs::asynchronously, updaterDownload},
      {"updater_install", Runs::asynchronously, updaterInstall},
  };
  return table;
}

void invokeCommand(DesktopContext& ctx, std::string_view name, const Json& a, Reply reply) {
  const Command* cmd = nullptr;
  // The scan does not stop at the first hit, so if two entries shared a name, the later one would
  // win.
  for (const auto& c : commandTable())
    if (c.name == name) cmd = &c;
  if (!cmd) {
    reply(fail("command " + std::string(name) + " not found"));
    return;
  }
  // Arrays, strings and numbers are refused before any handler runs; handlers see only null or an
  // object.
  if (!a.is_null() && !a.is_object()) {
    reply(fail("invalid args for command `" + std::string(name) + "`: expected an object"));
    return;
  }
  // Exceptions from JSON or the standard library end here as one text, never crossing into the caller.
  auto run = [&ctx, cmd, a]() -> Result<Json> {
    // Both the body and the catch return a Result, so reply is always called exactly once per
    // invocation.
    try {
      return cmd->body(ctx, a);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  };
  // Inline commands reply on the caller's thread before invokeCommand returns.
  if (cmd->runs == Runs::onCallingThread) {
    reply(run());
    return;
  }
  // run holds a copy of the arguments, so the caller's Json may go away. ctx is captured by
  // reference, which relies on the rule that the pool is destroyed before the rest of the context.
  ctx.pool.post([run = std::move(run), reply = std::move(reply)] { reply(run()); });
}

}  // namespace mavo::desktop

namespace mavo::desktop {

// Messages go to printLine when it is given and to standard error otherwise, each with a prefix
// naming the step that failed.
void runStartupStep(DesktopContext& ctx, const std::function<void(std::string_view)>& printLine,
                    const std::function<void()>& onBringUp) {
  auto print = [&](std::string_view prefix, const std::string& text) {
    std::string line = std::string(prefix) + text;
    if (printLine) printLine(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
  };
  // Before any control plane starts from the prefix: a crash during an update may have left it half swapped.
  if (auto repaired = ctx.updater.recover(); !repaired) print("mavo desktop update: ", repaired.error().text);
  auto consent = ctx.secrets.read(kConsentAccount);
  // If consent cannot be read, the step prints the error and starts nothing.
  if (!consent) return print("mavo desktop consent: ", consent.error().text);
  // A user who never consented gets no message and no control plane.
  if (!consented(*consent)) return;
  auto token = readOrCreateControlToken(ctx.secrets);
  if (!token) return print("mavo desktop identity: ", token.error().text);
  // onBringUp runs only once a token is available, just before the control plane is probed or
  // started.
  if (onBringUp) onBringUp();
  if (auto up = ensureControlPlane(ctx.launcher, ctx.runtime, ctx.pool, *token); !up)
    print("mavo desktop startup: ", up.error().text);
}

}  // namespace mavo::desktop
