// The editor's file routes end to end: the real control plane reaching a loopback sshd as a throwaway account.
// Awkward names round-trip byte for byte, writes are compare-and-swap, special files are refused without hanging,
// listings and files are bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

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
    // A chatty shell start-up, as banners, conda and nvm make it, on both streams and around every command.
    const std::string noise = "echo 'Welcome to the lab machine'; printf 'fnoise\\0dbogus\\0'; echo 'lab notice' >&2\n";
    for (const char* rc : {"/.bashrc", "/.profile"})
      if (auto e = sshd_->asUser("f=$HOME" + std::string(rc) + "; { printf '%s' \"" + noise + "\"; cat \"$f\" 2>/dev/null; } > $f.new && mv $f.new $f");
          !e.empty()) {
        setupError_ = new std::string(e);
        return;
      }
    if (auto e = sh("printf '%s\\n' 'Host 127.0.0.1 localhost' '  IdentityFile " + sshd_->clientKey() +
                    "' '  IdentitiesOnly yes' '  User " + sshd_->user() + "' '  UserKnownHostsFile /dev/null' '  StrictHostKeyChecking no' "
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

// A machine behind a local port (a VM, a container) is that machine as its account, not this computer, even
// when the record names no user (ssh's configuration picks it).
TEST_F(FilesOverSsh, LocalhostBehindAPortIsThatMachine) {
  auto host = cp_->call("POST", "/v1/hosts", json{{"alias", "lh20"}, {"hostname", "localhost"}, {"port", sshd_->port()}});
  ASSERT_TRUE(host && host->status == 201);
  const std::string id = json::parse(host->body)["id"];
  auto l = call("GET", "/fs/list?path=/root", nullptr, id);
  EXPECT_EQ(l.status, 403) << l.body.dump();
  EXPECT_EQ(code(l), "permission_denied");
  const std::string owned = "/root/mavo20-" + newId().substr(0, 8);
  auto w = call("PUT", "/fs/file", json{{"path", owned}, {"content", "x"}, {"expectedSha256", nullptr}}, id);
  EXPECT_EQ(w.status, 403) << w.body.dump();
  EXPECT_FALSE(fs::exists(owned));
  std::error_code ec;
  fs::remove(owned, ec);
  // What it lists is the account's own home.
  ASSERT_EQ(sshd_->asUser("touch " + home() + "/only-there"), "");
  auto mine = call("GET", "/fs/list?path=" + pct(home()), nullptr, id);
  ASSERT_EQ(mine.status, 200) << mine.body.dump();
  EXPECT_NE(mine.body.dump().find("only-there"), std::string::npos);
}

// Saves made from the same reading race: exactly one lands, the others are told the file changed, and no text
// is lost silently. The same holds for creating a file.
TEST_F(FilesOverSsh, ConcurrentSavesFromOneReadingLetExactlyOneWin) {
  constexpr int kWriters = 8;
  const struct {
    const char* label;
    bool exists;
    const char* loserCode;
  } cases[] = {{"replace", true, "file_changed"}, {"create", false, "file_exists"}};
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.label) + " round " + std::to_string(round));
      const std::string path = home() + "/race-" + c.label + std::to_string(round) + ".txt";
      json expected = nullptr;
      if (c.exists) {
        // A large file keeps each writer's check busy for a while, so checks overlap as they do on a busy machine.
        const std::string base(1536 * 1024, 'b');
        ASSERT_EQ(sshd_->asUser("head -c " + std::to_string(base.size()) + " /dev/zero | tr '\\0' b > " + path), "");
        expected = sha256Hex(base);
      }
      std::vector<Reply> replies(kWriters);
      std::vector<std::thread> writers;
      for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] { replies[static_cast<std::size_t>(i)] = write(path, "writer " + std::to_string(i) + "\n", expected); });
      for (auto& t : writers) t.join();
      int won = -1;
      for (int i = 0; i < kWriters; ++i) {
        const auto& r = replies[static_cast<std::size_t>(i)];
        if (r.status == 200) {
          EXPECT_EQ(won, -1) << "writers " << won << " and " << i << " both saved";
          won = i;
        } else {
          EXPECT_EQ(r.status, 409) << r.body.dump();
          EXPECT_EQ(code(r), c.loserCode);
        }
      }
      ASSERT_NE(won, -1);
      EXPECT_EQ(*readFile(path), "writer " + std::to_string(won) + "\n");
    }
  }
}

// A file with other names, of another owner, or in a sticky folder keeps its inode, owner and links when saved.
TEST_F(FilesOverSsh, SavesKeepLinksAndOwnersInPlace) {
  const std::string linked = home() + "/linked.txt", other = home() + "/other-name.txt";
  ASSERT_EQ(sshd_->asUser("printf 'one\\n' > " + linked + " && ln " + linked + " " + other), "");
  const std::string sticky = sshd_->dir() + "/shared";
  const std::string rootOwned = home() + "/root-owned.conf", stickyFile = sticky + "/notes.txt";
  ASSERT_EQ(sh("install -d -m 1777 " + sticky + " && printf 'one\\n' > " + stickyFile + " && chmod 666 " + stickyFile +
               " && printf 'one\\n' > " + rootOwned + " && chmod 666 " + rootOwned + " && chmod 755 " + sshd_->dir()),
            "");
  const struct {
    const char* label;
    std::string path;
    std::vector<std::string> sameInode;  // names that must show the new text
  } cases[] = {
      {"hard link", linked, {linked, other}},
      {"another owner's file", rootOwned, {rootOwned}},
      {"another owner's file in a sticky folder", stickyFile, {stickyFile}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    struct stat before {};
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    auto w = write(c.path, "two\n", sha256Hex("one\n"));
    ASSERT_EQ(w.status, 200) << w.body.dump();
    for (const auto& name : c.sameInode) EXPECT_EQ(*readFile(name), "two\n") << name;
    struct stat after {};
    ASSERT_EQ(::stat(c.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // The same lock and check hold: a stale save is refused.
    EXPECT_EQ(code(write(c.path, "three\n", sha256Hex("one\n"))), "file_changed");
  }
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

// A loopback listener that accepts by its backlog alone: something for a forward to point at.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Only the mark the control plane's own command line records makes a machine this computer: files, forwards,
// the toolchain scan and the home-directory probe then run here without any sshd. A loopback name without it
// is another login and goes through ssh, which here can only fail.
TEST(ThisComputer, OnlyTheMarkMakesAMachineLocal) {
  const auto dir = fs::temp_directory_path() / ("mavo30-this-" + newId().substr(0, 8));
  fs::create_directories(dir / "sub");
  ASSERT_TRUE(writeFileAtomic((dir / "a.env").string(), "K=v\n", 0640));
  Listener service;
  cptest::ControlPlane cp(MAVO_CONTROL_PLANE_BINARY, {}, {"CONTROL_PLANE_SSH_CONFIG=/nonexistent"});
  cp.start();
  auto here = cp.addThisComputer("here30");
  ASSERT_TRUE(here) << here.error().text;
  // The command line refuses to mark a record that names another account.
  EXPECT_FALSE(cp.addThisComputer("there30", {"--user", "nobody"}));

  const struct {
    const char* label;
    json host;  // null: the marked machine
    bool local;
  } cases[] = {
      {"marked by the command line", nullptr, true},
      {"loopback address, port 22, own account", {{"hostname", "127.0.0.1"}, {"port", 22}}, false},
      {"localhost behind another port", {{"hostname", "localhost"}, {"port", 2299}}, false},
      {"loopback as another account", {{"hostname", "::1"}, {"user", "nobody"}, {"port", 22}}, false},
      {"a request claiming the mark",
       {{"hostname", "localhost"}, {"port", 2300}, {"thisComputer", true}, {"metadata", {{"thisComputer", true}}}},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string id = *here, alias = "here30";
    if (!c.host.is_null()) {
      json body = c.host;
      alias = "m30x" + std::to_string(n++);
      body["alias"] = alias;
      auto made = cp.call("POST", "/v1/hosts", body);
      ASSERT_TRUE(made && made->status == 201) << (made ? made->body : made.error().text);
      id = json::parse(made->body)["id"];
    }
    json listed;
    const json all = json::parse(cp.call("GET", "/v1/hosts")->body);
    for (const auto& h : all["hosts"])
      if (h["id"] == id) listed = h;
    EXPECT_EQ(listed.contains("thisComputer"), c.local) << listed.dump();
    // Clients cannot set or clear it.
    auto patched = cp.call("PATCH", "/v1/hosts/" + id, json{{"thisComputer", !c.local}, {"metadata", {{"k", 1}}}});
    ASSERT_TRUE(patched && patched->status == 200);
    EXPECT_EQ(json::parse(patched->body).contains("thisComputer"), c.local);

    const std::string base = "/v1/hosts/" + id;
    auto l = cp.call("GET", base + "/fs/list?path=" + pct(dir.string()));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->status, c.local ? 200 : 502) << l->body;
    if (c.local) {
      EXPECT_EQ(json::parse(l->body)["entries"].size(), 2u);
      auto r = cp.call("GET", base + "/fs/file?path=" + pct((dir / "a.env").string()));
      ASSERT_TRUE(r && r->status == 200);
      auto w = cp.call("PUT", base + "/fs/file",
                       json{{"path", (dir / "a.env").string()}, {"content", "K=w\n"},
                            {"expectedSha256", json::parse(r->body)["sha256"]}});
      ASSERT_TRUE(w && w->status == 200) << (w ? w->body : w.error().text);
      EXPECT_EQ(*readFile((dir / "a.env").string()), "K=w\n");
      EXPECT_EQ(fs::status(dir / "a.env").permissions(),
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    // The workspace's first steps on a machine: its tools and its home directory.
    auto scan = cp.call("GET", "/v1/toolchain/" + alias + "?refresh=1");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->status, c.local ? 200 : 502) << scan->body.substr(0, 300);
    if (c.local) {
      EXPECT_TRUE(json::parse(scan->body)["scan"]["tools"].is_array());
    }
    auto probe = cp.call("POST", "/v1/ssh/test", json{{"alias", alias}});
    ASSERT_TRUE(probe && probe->status == 200) << (probe ? probe->body : probe.error().text);
    json answer = json::parse(probe->body);
    EXPECT_EQ(answer["ok"], c.local) << answer.dump();
    if (c.local) {
      const char* home = std::getenv("HOME");
      EXPECT_EQ(answer["remote"]["homeDirectory"], home ? home : "");
    }
    // A forward of this computer is its own port; any other machine's needs ssh.
    auto fwd = cp.call("POST", base + "/forwards", json{{"port", service.port}});
    ASSERT_TRUE(fwd);
    EXPECT_EQ(fwd->status, c.local ? 201 : 502) << fwd->body;
    if (c.local) {
      EXPECT_EQ(json::parse(fwd->body)["localPort"], service.port);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
