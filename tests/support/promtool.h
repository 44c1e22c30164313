// promtool's verdict on a Prometheus exposition text.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/loopback.h"

namespace vz::testing {

// Runs "promtool check metrics" on text: "" when it passes, otherwise what
// promtool said.
inline std::string promtoolProblems(const std::string& text) {
  TempDir dir;
  const std::string in = dir.path() + "/metrics.txt";
  const std::string out = dir.path() + "/promtool.txt";
  std::ofstream(in) << text;
  const std::string cmd = "promtool check metrics < " + in + " > " + out + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream f(out);
  std::string said((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return rc == 0 ? "" : "promtool exit " + std::to_string(rc) + ": " + said;
}

}  // namespace vz::testing
