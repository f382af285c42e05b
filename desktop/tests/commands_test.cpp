/*
 * Tests the command table and its dispatch against a DesktopContext built on a file-backed secret
 * store in a temporary directory. A RecordingHost captures the platform calls, and the launcher
 * points at a program that does not exist. Cases cover table order and threading, exact
 * argument-error wording, secrets, external URLs, the OAuth listener, the consent-gated startup
 * step, setup status, and the embedded assets with their content security policy.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "assets.hpp"
#include "support.hpp"

namespace mavo::desktop {
namespace {

using testing::call;
using testing::RecordingHost;
using testing::ScopedEnv;
using testing::TempDir;

// A context on the file store in a throwaway directory, with a control plane endpoint nobody listens on.
struct CommandsFixture : ::testing::Test {
  TempDir dir;
  ScopedEnv env;
  RecordingHost host;
  std::unique_ptr<DesktopContext> ctx;
  std::vector<std::string> printed;

  void SetUp() override {
    // The config directory and the file credential store put secrets under
    // dir/config/mavo/secrets, which storedFiles lists; the smoke-test variable is cleared so the
    // outer environment cannot change what is tested.
    env.set("XDG_CONFIG_HOME", dir / "config").set("MAVO_DEV_CREDENTIAL_STORE", "file")
        .set("MAVO_DESKTOP_SMOKE_TEST", std::nullopt).set("MAVO_DESKTOP_DATA_DIR", dir / "cp-data");
    LauncherConfig cfg;
    // A free port with no listener and a missing program make every bring-up fail, within the 300
    // ms readiness limit.
    cfg.port = testing::freePort();
    cfg.programPath = [d = dir.str()]() -> Result<std::string> { return d + "/no-such-program"; };
    cfg.runnerArtifactDir = [d = dir.str()]() -> Result<std::string> { return d + "/runner"; };
    cfg.readyTimeout = std::chrono::milliseconds(300);
    ctx = std::make_unique<DesktopContext>(host, SecretStore(nullptr), cfg);
  }
  std::vector<std::string> storedFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload turns a missing secrets directory into an empty list instead of a
    // throw.
    for (const auto& e : std::filesystem::directory_iterator(dir / "config/mavo/secrets", ec))
      names.push_back(e.path().filename().string());
    return names;
  }
};

// Pins each command's position and thread, so adding, removing or reordering a command means
// updating this list.
TEST(CommandTable, NamesAndThreads) {
  const struct {
    std::string_view name;
    Runs runs;
  } want[] = {
      {"initialize_desktop", Runs::asynchronously},   {"resume_desktop", Runs::asynchronously},
      {"desktop_setup_status", Runs::onCallingThread}, {"prepare_for_update", Runs::onCallingThread},
      {"store_secret", Runs::onCallingThread},         {"secret_exists", Runs::onCallingThread},
      {"delete_secret", Runs::onCallingThread},        {"grant_remote_access", Runs::asynchronously},
      {"scan_local_toolchain", Runs::asynchronously},  {"scan_local_ssh", Runs::asynchronously},
      {"start_oauth_listener", Runs::onCallingThread}, {"open_external", Runs::onCallingThread},
      {"uninstall_desktop", Runs::onCallingThread},
      {"notification_permission_granted", Runs::onCallingThread},
      {"notification_request_permission", Runs::onCallingThread},
      {"notification_show", Runs::asynchronously},     {"dialog_open", Runs::onCallingThread},
      {"process_restart", Runs::onCallingThread},
      {"updater_check", Runs::asynchronously},         {"updater_download", Runs::asynchronously},
      {"updater_install", Runs::asynchronously},
  };
  const auto& table = commandTable();
  // Sizes are asserted first, so a missing or extra command fails here instead of indexing past
  // want.
  ASSERT_EQ(table.size(), std::size(want));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, want[i].name);
    EXPECT_EQ(table[i].runs, want[i].runs) << want[i].name;
  }
}

// Error texts must match exactly: names are case-sensitive, and a port that is out of range or
// given as a string gets the same message.
TEST_F(CommandsFixture, RefusesUnknownNamesAndBadArguments) {
  const struct {
    std::string name;
    Json args;
    std::string error;
  } cases[] = {
      {"read_secret", Json::object(), "command read_secret not found"},
      {"Store_Secret", Json::object(), "command Store_Secret not found"},
      {"store_secret", Json{{"reference", "r"}},
       "invalid args `value` for command `store_secret`: missing required key value"},
      {"store_secret", Json{{"reference", "r"}, {"value", 5}},
       "invalid args `value` for command `store_secret`: expected a string"},
      {"store_secret", Json::array({"r", "v"}), "invalid args for command `store_secret`: expected an object"},
      {"secret_exists", Json::object(), "invalid args `reference` for command `secret_exists`: missing required key reference"},
      {"open_external", Json{{"url", nullptr}}, "invalid args `url` for command `open_external`: expected a string"},
      {"grant_remote_access", Json{{"destination", "a@b"}, {"port", 70000}, {"identity", nullptr}, {"publicKey", "ssh-ed25519 A"}},
       "invalid args `port` for command `grant_remote_access`: expected an integer from 0 to 65535"},
      {"grant_remote_access", Json{{"destination", "a@b"}, {"port", -1}, {"publicKey", "ssh-ed25519 A"}},
       "invalid args `port` for command `grant_remote_access`: expected an integer from 0 to 65535"},
      {"grant_remote_access", Json{{"destination", "a@b"}, {"port", "22"}, {"publicKey", "ssh-ed25519 A"}},
       "invalid args `port` for command `grant_remote_access`: expected an integer from 0 to 65535"},
      {"grant_remote_access", Json{{"destination", "a@b"}, {"port", 22}, {"identity", 3}, {"publicKey", "ssh-ed25519 A"}},
       "invalid args `identity` for command `grant_remote_access`: expected a string or null"},
  };
  for (const auto& c : cases) {
    auto r = call(*ctx, c.name, c.args);
    // ASSERT stops at the first accepted call, whose error() could not be read.
    ASSERT_FALSE(r) << c.name << " " << c.args.dump();
    EXPECT_EQ(r.error().text, c.error);
  }
  EXPECT_TRUE(storedFiles().empty()) << "a refused call must change nothing";
}

// Notifications, the file dialog and restart go through the same table and reach the platform only
// through its interface; exit is not something the page may ask for.
TEST_F(CommandsFixture, PlatformCommandsGoThroughTheHost) {
  EXPECT_EQ(*call(*ctx, "notification_permission_granted", Json()), true);
  EXPECT_EQ(*call(*ctx, "notification_request_permission", Json()), "granted");
  EXPECT_EQ(*call(*ctx, "notification_show", {{"title", "Agent done"}, {"body", "claude finished"}}), nullptr);
  // The missing body is recorded as an empty string, as the notifications check below shows.
  EXPECT_EQ(*call(*ctx, "notification_show", {{"title", "Only a title"}}), nullptr);
  EXPECT_EQ(host.notifications, (std::vector<std::pair<std::string, std::string>>{
                                    {"Agent done", "claude finished"}, {"Only a title", ""}}));
  auto badTitle = call(*ctx, "notification_show", {{"title", 7}});
  ASSERT_FALSE(badTitle);
  EXPECT_EQ(badTitle.error().text, "invalid args `title` for command `notification_show`: expected a string");

  EXPECT_EQ(*call(*ctx, "dialog_open", {{"title", "Choose a key"}, {"directory", nullptr}}), "/home/u/.ssh/id_ed25519");
  // After reset the host has no pick, and the dialog answers null.
  host.pickAnswer.reset();
  EXPECT_EQ(*call(*ctx, "dialog_open", Json()), nullptr);

  auto restart = call(*ctx, "process_restart", Json());
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().text, "restart is not possible in tests");

  // process_exit is absent from the table, so asking for it fails like any unknown name.
  auto exit = call(*ctx, "process_exit", {{"code", 0}});
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().text, "command process_exit not found");
  // exitStatus still empty confirms the host was never asked to exit.
  EXPECT_FALSE(host.exitStatus);
}

TEST_F(CommandsFixture, SecretCommands) {
  EXPECT_EQ(*call(*ctx, "secret_exists", {{"reference", "api-key"}}), false);
  // Checking or deleting a secret that was never stored succeeds and creates nothing.
  EXPECT_EQ(*call(*ctx, "delete_secret", {{"reference", "api-key"}}), nullptr);
  EXPECT_EQ(*call(*ctx, "secret_exists", {{"reference", "api-key"}}), false);
  EXPECT_EQ(*call(*ctx, "store_secret", {{"reference", "api-key"}, {"value", " s3cret\n"}}), nullptr);
  EXPECT_EQ(*call(*ctx, "secret_exists", {{"reference", "api-key"}}), true);
  // The reference api-key is kept in a file named api_key, and its value keeps the leading space
  // and trailing newline byte for byte.
  EXPECT_EQ(testing::slurp(dir / "config/mavo/secrets/api_key"), " s3cret\n");
  EXPECT_EQ(*call(*ctx, "delete_secret", {{"reference", "api-key"}}), nullptr);
  EXPECT_EQ(*call(*ctx, "secret_exists", {{"reference", "api-key"}}), false);
}

TEST_F(CommandsFixture, OpenExternalHandsOnlyAllowedUrlsToTheBrowser) {
  auto refused = call(*ctx, "open_external", {{"url", "file:///etc/passwd"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "only https and forwarded-port URLs can be opened externally");
  // The loopback development server URL is allowed, and it is the only URL the host receives; the
  // refused file URL never reaches it.
  EXPECT_EQ(*call(*ctx, "open_external", {{"url", "http://127.0.0.1:5173/"}}), nullptr);
  EXPECT_EQ(host.opened, std::vector<std::string>{"http://127.0.0.1:5173/"});
}

TEST_F(CommandsFixture, OauthListenerEmitsToThePage) {
  // The listener answers with the port it bound, as an unsigned JSON number.
  auto port = call(*ctx, "start_oauth_listener", Json());
  ASSERT_TRUE(port && port->is_number_unsigned());
  int fd = testing::connectLoopback(port->get<std::uint16_t>());
  // The query carries only code, so the event below reports error as null.
  std::string req = "GET /?code=c0de HTTP/1.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  testing::readAll(fd);
  ::close(fd);
  // The event arrives asynchronously, so the test waits up to five seconds instead of checking at
  // once.
  ASSERT_TRUE(host.waitForEvents(1, std::chrono::seconds(5)));
  EXPECT_EQ(host.events[0].first, "oauth-callback");
  EXPECT_EQ(host.events[0].second, (Json{{"code", "c0de"}, {"error", nullptr}}));
}

TEST_F(CommandsFixture, StartupStepWithoutConsentDoesNothing) {
  runStartupStep(*ctx, [&](std::string_view l) { printed.emplace_back(l); });
  EXPECT_TRUE(printed.empty());
  EXPECT_TRUE(storedFiles().empty());

  // Any value but the exact consent text is no consent.
  ASSERT_TRUE(ctx->secrets.write(kConsentAccount, "qusnkhcm-h5\n"));
  runStartupStep(*ctx, [&](std::string_view l) { printed.emplace_back(l); });
  EXPECT_TRUE(printed.empty());
}

TEST_F(CommandsFixture, StartupStepReportsAFailedBringUp) {
  // With consent the step attempts a bring-up, which fails against the missing program and prints
  // one line with this prefix.
  ASSERT_TRUE(ctx->secrets.write(kConsentAccount, kConsentValue));
  runStartupStep(*ctx, [&](std::string_view l) { printed.emplace_back(l); });
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(printed[0].starts_with("mavo desktop startup: ")) << printed[0];
  auto status = call(*ctx, "desktop_setup_status", Json());
  ASSERT_TRUE(status);
  // A failed bring-up leaves consent recorded while the control plane is reported as not running.
  EXPECT_EQ(*status, (Json{{"consented", true}, {"controlPlaneRunning", false}}));
}

TEST_F(CommandsFixture, SetupStatusOnAFreshInstallStoresNothing) {
  auto status = call(*ctx, "desktop_setup_status", Json());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Json{{"consented", false}, {"controlPlaneRunning", false}}));
  // Asking for status must not create the consent record or any other secret.
  EXPECT_TRUE(storedFiles().empty());
  auto resume = call(*ctx, "resume_desktop", Json());
  ASSERT_FALSE(resume);
  // resume_desktop needs prior consent and fails with this text without it.
  EXPECT_EQ(resume.error().text, "Desktop setup has not been approved");
}

TEST(EmbeddedInterface, ServesFilesAndRoutes) {
  auto index = serveAsset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<div id=\"root\">"), std::string::npos);
  // The root, index.html with a query, and a client-side route all get the same index page, but
  // /missing.js gets no answer.
  EXPECT_EQ(serveAsset("/index.html?x=1")->body, index->body);
  EXPECT_EQ(serveAsset("/settings/account")->body, index->body);  // client-side route
  EXPECT_FALSE(serveAsset("/missing.js"));
  // Every embedded asset must be reachable by its own listed path.
  for (const auto& a : embeddedAssets()) EXPECT_TRUE(serveAsset(a.path)) << a.path;
}

TEST(EmbeddedInterface, ContentSecurityPolicy) {
  CspSources hosted{"api.example.test", "https://auth.example.test", "https://proj.idp.test", "https://example.test",
                    "https://api.pay.test", "https://js.pay.test", "https://hooks.pay.test", "pay.test",
                    "analytics.test", "https://fonts.css.test", "https://fonts.files.test", false};
  // Bare hosts gain schemes: the API host appears as both https and wss, and the analytics and
  // payment domains as https wildcards; the payment script origin is allowed for connect, script
  // and frame, and the hooks origin only for frames.
  std::string csp = contentSecurityPolicy(hosted);
  EXPECT_EQ(csp,
            "default-src 'self'; connect-src 'self' https://api.example.test wss://api.example.test "
            "https://auth.example.test https://proj.idp.test https://example.test https://api.pay.test "
            "https://js.pay.test https://*.analytics.test; script-src 'self' https://js.pay.test; frame-src "
            "https://js.pay.test https://hooks.pay.test; worker-src 'self' blob:; style-src 'self' 'unsafe-inline' "
            "https://fonts.css.test; font-src 'self' https://fonts.files.test; img-src 'self' data: https://*.pay.test");
  // With localControlPlane false, no loopback source appears anywhere in the policy.
  EXPECT_EQ(csp.find("127.0.0.1"), std::string::npos);
  hosted.localControlPlane = true;
  EXPECT_NE(contentSecurityPolicy(hosted).find("connect-src 'self' https://api.example.test wss://api.example.test"),
            std::string::npos);
  // Turned on, http and ws sources for the loopback control plane on port 8678 are appended at the
  // end of connect-src, after the hosted sources.
  EXPECT_NE(contentSecurityPolicy(hosted).find(" http://127.0.0.1:8678 ws://127.0.0.1:8678;"), std::string::npos);
}

}  // namespace
}  // namespace mavo::desktop
