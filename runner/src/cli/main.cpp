// mavo-runner entry point: parse, dispatch, map an error to "mavo-runner: <text>" and status 1.
#include <iostream>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = mavo::cli::run(args, 0, std::cout, std::cerr);
  std::cout.flush();
  if (!result) {
    std::cerr << "mavo-runner: " << result.error().text << "\n";
    return 1;
  }
  return 0;
}
