// mavo-runner entry point: parse, dispatch, map an error to "mavo-runner: <text>" and status 1.
#include <iostream>

#ifdef MAVO_RUNNER_STATIC
#include <nss.h>
#endif

#include "cli/cli.hpp"

int main(int argc, char** argv) {
#ifdef MAVO_RUNNER_STATIC
  // A static glibc still reads nsswitch.conf and would load the machine's own NSS modules (systemd, sss, ldap,
  // mdns...), built against another glibc, into this process. The files and dns sources are part of libc
  // itself; holding the look-ups this program makes to them keeps it self-contained: host names come from
  // /etc/hosts and /etc/resolv.conf, the account from /etc/passwd (HOME covers an account that is not there).
  ::__nss_configure_lookup("hosts", "files dns");
  ::__nss_configure_lookup("services", "files");
  ::__nss_configure_lookup("passwd", "files");
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = mavo::cli::run(args, 0, std::cout, std::cerr);
  std::cout.flush();
  if (!result) {
    std::cerr << "mavo-runner: " << result.error().text << "\n";
    return 1;
  }
  return 0;
}
