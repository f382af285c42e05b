// The listening-port scan over captured socket tables.
#include <gtest/gtest.h>

#include "daemon/ports.hpp"
#include "testutil.hpp"

namespace mavo::daemon {
namespace {

const char* header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string row(const std::string& local, const std::string& st = "0A", const std::string& uid = "0") {
  return "   0: " + local + " 00000000:0000 " + st + " 00000000:00000000 00:00000000 00000000  " + uid + "        0 1\n";
}

TEST(ListeningPorts, TableCases) {
  const struct {
    const char* name;
    std::string table;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {"wildcard v4 kept, sshd excluded", row("00000000:1F90") + row("00000000:0016"), {8080}},
      {"loopback v4 anywhere in 127/8", row("0100007F:0BB8") + row("0200007F:0BB9"), {3000, 3001}},
      {"public v4 not reported", row("0A01A8C0:1F91"), {}},
      {"dns excluded", row("3500007F:0035"), {}},
      {"not listening", row("00000000:1F90", "01"), {}},
      {"v6 unspecified", row("00000000000000000000000000000000:1F92"), {8082}},
      {"v6 loopback", row("00000000000000000000000001000000:1F93"), {8083}},
      {"v6 mapped loopback", row("0000000000000000FFFF00000100007F:1F94"), {8084}},
      {"v6 mapped public", row("0000000000000000FFFF00000A01A8C0:1F95"), {}},
      {"v6 public", row("B80D0120000000000000000001000000:1F96"), {}},
      {"bad address length", row("000000:1F97"), {}},
      {"port 0 and junk skipped", row("00000000:0000") + "garbage line\n" + row("0000000Z:1F98"), {}},
      {"duplicates once", row("00000000:1F90") + row("00000000000000000000000000000000:1F90"), {8080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::uint16_t> ports;
    scanListeningTable(header + c.table, ports);
    EXPECT_EQ(std::vector<std::uint16_t>(ports.begin(), ports.end()), c.want);
  }
}

TEST(ListeningPorts, OnlyTheOwnersSockets) {
  const std::string table = std::string(header) + row("00000000:1F90", "0A", "1000") + row("00000000:1F91", "0A", "0") +
                            row("00000000:1F92", "0A", "100x");
  std::set<std::uint16_t> mine, all;
  scanListeningTable(table, mine, 1000);
  scanListeningTable(table, all);
  EXPECT_EQ(std::vector<std::uint16_t>(mine.begin(), mine.end()), (std::vector<std::uint16_t>{8080}));
  EXPECT_EQ(std::vector<std::uint16_t>(all.begin(), all.end()), (std::vector<std::uint16_t>{8080, 8081, 8082}));
}

TEST(ListeningPorts, FilesCapAndMissing) {
  mavo::testing::TempDir tmp;
  std::string v4 = header, v6 = header;
  char buf[16];
  for (int p = 9000; p < 9070; ++p) {
    std::snprintf(buf, sizeof buf, "%04X", p);
    (p % 2 ? v4 : v6) += p % 2 ? row(std::string("00000000:") + buf)
                               : row(std::string("00000000000000000000000000000000:") + buf);
  }
  mavo::testing::spit(tmp / "tcp", v4);
  mavo::testing::spit(tmp / "tcp6", v6);
  auto ports = listeningPorts(tmp / "tcp", tmp / "tcp6");
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), 64u);
  EXPECT_EQ(ports->front(), 9000);
  EXPECT_EQ(ports->back(), 9063);

  auto one = listeningPorts(tmp / "tcp", tmp / "missing");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 35u);
  EXPECT_FALSE(listeningPorts(tmp / "missing", tmp / "missing6"));
}

}  // namespace
}  // namespace mavo::daemon
