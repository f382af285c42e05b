// The editor's file routes end to end: the real control plane reaching a loopback sshd as a throwaway account.
// Awkward names round-trip byte for byte, writes are compare-and-swap, special files are refused without hanging,
// listings and files are bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "files/remote.hpp"
#include "fixture.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/fs.hpp"
#include "sshd_fixture.hpp"

namespace {

using namespace mavo;
namespace files = mavo::cp::files;
using nlohmann::json;
namespace fs = std::filesystem;

using cptest::sh;

std::string pct(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

struct Reply {
  int status = 0;
  json body;
};

class FilesOverSsh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!cptest::LoopbackSshd::available()) return;
    sshd_ = new cptest::LoopbackSshd("20x");
    if (auto e = sshd_->start(); !e.empty()) {
      setupError_ = new std::string(e);
      return;
    }
    const std::string S = sshd_->sshDir();
    if (auto e = sh("printf '%s\\n' 'Host 127.0.0.1' '  IdentityFile " + sshd_->clientKey() +
                    "' '  IdentitiesOnly yes' '  UserKnownHostsFile /dev/null' '  StrictHostKeyChecking no' "
                    "'  LogLevel ERROR' > " + S + "/client_config");
        !e.empty()) {
      setupError_ = new std::string(e);
      return;
    }
    cp_ = new cptest::ControlPlane(MAVO_CONTROL_PLANE_BINARY, {}, {"CONTROL_PLANE_SSH_CONFIG=" + S + "/client_config"});
    try {
      cp_->start();
    } catch (const std::exception& e) {
      setupError_ = new std::string(e.what());
      return;
    }
    auto host = cp_->call("POST", "/v1/hosts",
                          json{{"alias", "box20"}, {"hostname", "127.0.0.1"}, {"user", sshd_->user()}, {"port", sshd_->port()}});
    if (!host || host->status != 201) {
      setupError_ = new std::string("could not add the machine");
      return;
    }
    hostId_ = new std::string(json::parse(host->body)["id"].get<std::string>());
  }

  static void TearDownTestSuite() {
    delete cp_;
    cp_ = nullptr;
    delete sshd_;
    sshd_ = nullptr;
    delete hostId_;
    hostId_ = nullptr;
  }

  void SetUp() override {
    if (!sshd_) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    ASSERT_EQ(setupError_, nullptr) << *setupError_;
  }

  static std::string home() { return sshd_->home(); }

  static Reply call(const std::string& method, const std::string& target, const json& body = nullptr,
                    const std::string& hostId = {}) {
    auto r = cp_->call(method, "/v1/hosts/" + (hostId.empty() ? *hostId_ : hostId) + target, body);
    if (!r) return {0, json{{"transport", r.error().text}}};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  static Reply list(const std::string& path) { return call("GET", "/fs/list?path=" + pct(path)); }
  static Reply read(const std::string& path) { return call("GET", "/fs/file?path=" + pct(path)); }
  static Reply write(const std::string& path, const std::string& content, const json& expected) {
    json body{{"content", content}, {"expectedSha256", expected}};
    if (files::validUtf8(path)) body["path"] = path;
    else body["pathBase64"] = base64Encode(path);
    return call("PUT", "/fs/file", body);
  }
  static std::string code(const Reply& r) { return r.body.value("/error/code"_json_pointer, std::string()); }

  static inline cptest::LoopbackSshd* sshd_ = nullptr;
  static inline cptest::ControlPlane* cp_ = nullptr;
  static inline std::string* hostId_ = nullptr;
  static inline std::string* setupError_ = nullptr;
};

TEST_F(FilesOverSsh, AwkwardNamesRoundTripByteForByte) {
  // A name cannot hold "/", so an injected command would touch the marker in the login directory.
  const std::string marker = "pwned20";
  const std::string dir = home() + "/awk ward";
  ASSERT_EQ(sshd_->asUser("mkdir '" + dir + "'"), "");
  const struct {
    const char* label;
    std::string name;
  } cases[] = {
      {"space", "two words.txt"},
      {"quotes", "it's \"quoted\""},
      {"newline inside", "line\nbreak"},
      {"trailing newline", "ends\n"},
      {"command substitution", "$(touch " + marker + ")"},
      {"backticks and semicolon", "`touch " + marker + "`;x"},
      {"leading dash", "-n"},
      {"glob", "*?[a]"},
      {"not UTF-8", "caf\xe9-\xff\xfe"},
      {"UTF-8", "r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir + "/" + c.name;
    const std::string content = std::string("content of ") + c.label + "\n";
    auto w = write(path, content, nullptr);
    ASSERT_EQ(w.status, 200) << w.body.dump();
    EXPECT_EQ(w.body["sha256"], sha256Hex(content));
    EXPECT_EQ(w.body["size"], content.size());
    // On the machine, under exactly that name.
    auto onDisk = readFile(path);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk, content);

    auto r = read(path);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["content"], content);
    EXPECT_EQ(r.body["sha256"], sha256Hex(content));
  }
  auto l = list(dir);
  ASSERT_EQ(l.status, 200) << l.body.dump();
  EXPECT_EQ(l.body["truncated"], false);
  ASSERT_EQ(l.body["entries"].size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool found = false;
    for (const auto& e : l.body["entries"]) {
      // Names that are not UTF-8 travel as Base64 of their bytes beside a readable form.
      const std::string exact = e.contains("pathBase64") ? *base64Decode(e["pathBase64"].get<std::string>())
                                                         : e["path"].get<std::string>();
      if (exact != dir + "/" + c.name) continue;
      found = true;
      EXPECT_EQ(e["kind"], "file");
      EXPECT_EQ(e.contains("pathBase64"), !files::validUtf8(c.name));
      if (!e.contains("pathBase64")) {
        EXPECT_EQ(e["name"], c.name);
      }
      // What the listing gave back opens the same file.
      auto again = e.contains("pathBase64") ? call("GET", "/fs/file?pathBase64=" + pct(e["pathBase64"].get<std::string>()))
                                            : read(e["path"].get<std::string>());
      EXPECT_EQ(again.status, 200) << again.body.dump();
    }
    EXPECT_TRUE(found);
  }
  EXPECT_FALSE(fs::exists(home() + "/" + marker));
  EXPECT_FALSE(fs::exists(dir + "/" + marker));
  // A trailing slash names the same folder; the root lists too.
  EXPECT_EQ(list(dir + "/").body["entries"].size(), std::size(cases));
  auto root = list("/");
  ASSERT_EQ(root.status, 200);
  bool sawHome = false;
  for (const auto& e : root.body["entries"]) sawHome = sawHome || (e["path"] == "/home" && e["kind"] == "dir");
  EXPECT_TRUE(sawHome);
}

TEST_F(FilesOverSsh, WritesAreCompareAndSwapAndKeepTheMode) {
  const std::string path = home() + "/conf.env";
  ASSERT_EQ(sshd_->asUser("printf 'A=1\\n' > " + path + " && chmod 640 " + path), "");
  auto r = read(path);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(r.body["content"], "A=1\n");
  const std::string first = r.body["sha256"];

  auto ok = write(path, "A=2\n", first);
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["sha256"], sha256Hex("A=2\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(*readFile(path), "A=2\n");

  const struct {
    const char* label;
    json expected;
    int status;
    const char* code;
  } refusals[] = {
      {"stale digest", first, 409, "file_changed"},
      {"null digest on an existing file", nullptr, 409, "file_exists"},
      {"not a digest", "abc", 400, "invalid_request"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.label);
    auto w = write(path, "LOST\n", c.expected);
    EXPECT_EQ(w.status, c.status) << w.body.dump();
    EXPECT_EQ(code(w), c.code);
    EXPECT_EQ(*readFile(path), "A=2\n");
  }

  // An agent edits the file while the buffer is open: the save that follows is refused.
  ASSERT_EQ(sshd_->asUser("printf 'A=agent\\n' > " + path), "");
  auto late = write(path, "A=3\n", ok.body["sha256"]);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(*readFile(path), "A=agent\n");

  // A file deleted since it was read is a change too; a new one is created only with a null digest.
  const std::string gone = home() + "/gone.txt";
  EXPECT_EQ(write(gone, "x", sha256Hex("x")).status, 409);
  EXPECT_FALSE(fs::exists(gone));
  auto created = write(gone, "x", nullptr);
  EXPECT_EQ(created.status, 200) << created.body.dump();

  // Upper-case digests are the same digest; writing through a link changes the file it points to.
  ASSERT_EQ(sshd_->asUser("ln -s conf.env " + home() + "/link.env"), "");
  std::string upper = sha256Hex("A=agent\n");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(write(home() + "/link.env", "A=4\n", upper).status, 200);
  EXPECT_TRUE(fs::is_symlink(home() + "/link.env"));
  EXPECT_EQ(*readFile(path), "A=4\n");

  // No temporary file is left behind, whatever the outcome.
  for (const auto& e : fs::directory_iterator(home()))
    EXPECT_EQ(e.path().filename().string().find(".mavo-save"), std::string::npos) << e.path();
}

TEST_F(FilesOverSsh, SpecialFilesAndWrongKindsAreRefused) {
  ASSERT_EQ(sshd_->asUser("mkfifo " + home() + "/pipe && mkdir " + home() + "/folder && echo x > " + home() + "/plain"), "");
  const struct {
    const char* label;
    std::string method, path;
    int status;
    const char* code;
  } cases[] = {
      {"read a FIFO", "read", home() + "/pipe", 400, "not_a_file"},
      {"write a FIFO", "write", home() + "/pipe", 400, "not_a_file"},
      {"read a device", "read", "/dev/null", 400, "not_a_file"},
      {"read a folder", "read", home() + "/folder", 400, "not_a_file"},
      {"write a folder", "write", home() + "/folder", 400, "not_a_file"},
      {"list a file", "list", home() + "/plain", 400, "not_a_directory"},
      {"list a FIFO", "list", home() + "/pipe", 400, "not_a_directory"},
      {"read a missing file", "read", home() + "/missing", 404, "not_found"},
      {"list a missing folder", "list", home() + "/missing", 404, "not_found"},
      {"write into a missing folder", "write", home() + "/missing/new", 404, "not_found"},
      {"read without permission", "read", "/etc/shadow", 403, "permission_denied"},
      {"relative path", "read", "home/x", 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = c.method == "read" ? read(c.path) : c.method == "list" ? list(c.path) : write(c.path, "y", nullptr);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    EXPECT_EQ(code(r), c.code);
    EXPECT_FALSE(r.body["error"]["message"].get<std::string>().empty());
  }
  struct stat st {};
  ASSERT_EQ(::stat((home() + "/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(code(call("GET", "/fs/list?path=/", nullptr, "no-such-host")), "host_not_found");
  EXPECT_EQ(code(call("GET", "/fs/list")), "invalid_request");
  EXPECT_EQ(call("GET", "/fs/file?path=%zz").status, 400);
}

TEST_F(FilesOverSsh, ListingsAndFilesAreBounded) {
  const std::string big = home() + "/many";
  ASSERT_EQ(sshd_->asUser("mkdir " + big + " && cd " + big + " && i=0; while [ $i -lt " +
                          std::to_string(files::kMaxEntries + 5) + " ]; do : > f$i; i=$((i+1)); done; mkdir zdir"),
            "");
  auto l = list(big);
  ASSERT_EQ(l.status, 200) << l.body.dump().substr(0, 300);
  EXPECT_EQ(l.body["truncated"], true);
  EXPECT_EQ(l.body["entries"].size(), files::kMaxEntries);

  // Folders come first, then files, each by name.
  ASSERT_EQ(sshd_->asUser("mkdir " + home() + "/few " + home() + "/few/b " + home() + "/few/.d && touch " + home() +
                          "/few/a " + home() + "/few/.c"), "");
  auto few = list(home() + "/few");
  ASSERT_EQ(few.status, 200);
  EXPECT_EQ(few.body["truncated"], false);
  std::vector<std::string> names;
  for (const auto& e : few.body["entries"]) names.push_back(e["name"].get<std::string>() + ":" + e["kind"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{".d:dir", "b:dir", ".c:file", "a:file"}));

  // One byte over the limit is refused on read; content over it is refused before any connection is made,
  // so even a machine that cannot be reached answers with the size error.
  const std::string huge = home() + "/huge.txt";
  ASSERT_EQ(sshd_->asUser("head -c " + std::to_string(files::kMaxFileBytes + 1) + " /dev/zero | tr '\\0' a > " + huge), "");
  EXPECT_EQ(code(read(huge)), "file_too_large");
  auto atLimit = write(home() + "/limit.txt", std::string(files::kMaxFileBytes, 'b'), nullptr);
  EXPECT_EQ(atLimit.status, 200) << atLimit.body.dump();
  EXPECT_EQ(read(home() + "/limit.txt").status, 200);
  auto unreachable = cp_->call("POST", "/v1/hosts", json{{"alias", "nowhere20"}, {"hostname", "127.0.0.1"}, {"user", sshd_->user()}, {"port", 1}});
  ASSERT_TRUE(unreachable && unreachable->status == 201);
  const std::string otherId = json::parse(unreachable->body)["id"];
  auto over = call("PUT", "/fs/file", json{{"path", "/tmp/x"}, {"content", std::string(files::kMaxFileBytes + 1, 'c')},
                                           {"expectedSha256", nullptr}}, otherId);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(code(over), "file_too_large");
  // The same machine is unreachable for anything else: a classified ssh failure, not a hang.
  EXPECT_EQ(call("GET", "/fs/list?path=/", nullptr, otherId).status, 502);

  // Bytes that are not UTF-8 text cannot travel as the editor's text, so such a file is refused whole.
  ASSERT_EQ(sshd_->asUser("printf 'caf\\351\\n' > " + home() + "/latin1.txt"), "");
  EXPECT_EQ(code(read(home() + "/latin1.txt")), "not_text");
}

TEST(FilePaths, CheckedAndNormalised) {
  const struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"/srv/app", "/srv/app"}, {"/srv/app/", "/srv/app"}, {"/srv/app///", "/srv/app"}, {"/", "/"},
      {"//", "/"},              {"srv/app", nullptr},      {"", nullptr},               {"~/app", nullptr},
  };
  for (const auto& c : cases) {
    auto p = files::machinePath(c.in);
    if (!c.out) {
      EXPECT_FALSE(p) << c.in;
    } else {
      EXPECT_EQ(p.value_or("refused"), c.out) << c.in;
    }
  }
  EXPECT_FALSE(files::machinePath(std::string("/a\0b", 4)));
  EXPECT_FALSE(files::machinePath("/" + std::string(5000, 'a')));
}

TEST(FilePaths, Utf8Validity) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain", true},           {"r\xc3\xa9sum\xc3\xa9", true}, {"\xe2\x9c\x93", true}, {"\xf0\x9f\x98\x80", true},
      {"\xff", false},           {"caf\xe9", false},             {"\xc3", false},        {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},   {"\xf4\x90\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::validUtf8(c.text), c.valid) << c.text;
}

}  // namespace

namespace {

// The script run by this computer's sh: the same text that goes to machines, with a seam to damage its input.
files::ScriptRunner localSh(std::vector<std::string>& scripts, std::size_t dropLastBytes = 0) {
  return [&scripts, dropLastBytes](const std::string& script, const std::string& input, std::chrono::milliseconds timeout,
                                   std::size_t cap) -> files::Outcome<RunResult> {
    scripts.push_back(script);
    RunOptions o;
    o.stdinData = input.substr(0, input.size() - std::min(dropLastBytes, input.size()));
    o.timeout = timeout;
    o.outputCap = cap;
    auto r = runCommand({"/bin/sh", "-c", script}, o);
    if (!r) return std::unexpected(files::Failure{500, "start", r.error().text, ""});
    return *r;
  };
}

TEST(FileScript, PathsNeverReachTheCommandAndCutContentChangesNothing) {
  const auto dir = fs::temp_directory_path() / ("mavo20-local-" + newId().substr(0, 8));
  fs::create_directories(dir);
  const std::string path = (dir / "$(touch pwned) 'x'.env").string();
  ASSERT_TRUE(writeFileAtomic(path, "OLD=1\n", 0600));
  std::vector<std::string> scripts;
  // A connection that drops before the whole content arrived must not leave a shortened file behind.
  auto cut = files::writeFile(localSh(scripts, 3), path, "NEW=22222\n", sha256Hex("OLD=1\n"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "write_incomplete");
  EXPECT_EQ(*readFile(path), "OLD=1\n");
  auto whole = files::writeFile(localSh(scripts), path, "NEW=22222\n", sha256Hex("OLD=1\n"));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*readFile(path), "NEW=22222\n");
  ASSERT_TRUE(files::readFile(localSh(scripts), path));
  ASSERT_TRUE(files::listDirectory(localSh(scripts), dir.string()));
  for (const auto& s : scripts) EXPECT_EQ(s, files::script());
  EXPECT_EQ(files::script().find("pwned"), std::string::npos);
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++count;
  EXPECT_EQ(count, 1u);  // the file itself: no temporary left behind
  fs::remove_all(dir);
}

}  // namespace

namespace {

// A machine recorded as this computer under the control plane's own account is reached without ssh.
TEST(FilesOnThisComputer, LoopbackWithoutAnotherAccountNeedsNoSsh) {
  const auto dir = fs::temp_directory_path() / ("mavo20-this-" + newId().substr(0, 8));
  fs::create_directories(dir / "sub");
  ASSERT_TRUE(writeFileAtomic((dir / "a.env").string(), "K=v\n", 0640));
  // An ssh that would only fail: nothing may need it.
  cptest::ControlPlane cp(MAVO_CONTROL_PLANE_BINARY, {}, {"CONTROL_PLANE_SSH_CONFIG=/nonexistent"});
  cp.start();
  auto host = cp.call("POST", "/v1/hosts", json{{"alias", "here20"}, {"hostname", "127.0.0.1"}, {"port", 22}});
  ASSERT_TRUE(host && host->status == 201);
  const std::string base = "/v1/hosts/" + json::parse(host->body)["id"].get<std::string>();
  auto l = cp.call("GET", base + "/fs/list?path=" + pct(dir.string()));
  ASSERT_TRUE(l && l->status == 200) << (l ? l->body : l.error().text);
  EXPECT_EQ(json::parse(l->body)["entries"].size(), 2u);
  auto r = cp.call("GET", base + "/fs/file?path=" + pct((dir / "a.env").string()));
  ASSERT_TRUE(r && r->status == 200);
  auto w = cp.call("PUT", base + "/fs/file",
                   json{{"path", (dir / "a.env").string()}, {"content", "K=w\n"}, {"expectedSha256", json::parse(r->body)["sha256"]}});
  ASSERT_TRUE(w && w->status == 200) << (w ? w->body : w.error().text);
  EXPECT_EQ(*readFile((dir / "a.env").string()), "K=w\n");
  EXPECT_EQ(fs::status(dir / "a.env").permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::remove_all(dir);
}

}  // namespace
