// velkar-host-sim: the simulated Host as a process, for the demo and the
// end-to-end tests.
//
//   velkar-host-sim --port N [--scenario FILE] [--on-usr1 FILE] [--verbose]
//
// Listens on 127.0.0.1:N (0 picks a free port), prints
// "velkar-host-sim listening on http://127.0.0.1:PORT" on standard output,
// and serves until SIGINT or SIGTERM. --on-usr1 names a scenario applied,
// read afresh, each time the process gets SIGUSR1: the demo uses it to make
// a device misbehave for a while. --verbose logs one line per request on
// standard error.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "host_sim.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "velkar-host-sim: %s\nusage: velkar-host-sim --port N [--scenario FILE] [--on-usr1 FILE] [--verbose]\n", why);
  return 2;
}

// The value of a flag written "--name value", "--name=value", "-name value"
// or "-name=value"; advances i past it.
bool flagValue(int argc, char** argv, int& i, const std::string& name, std::string* value) {
  std::string arg = argv[i];
  for (const std::string& prefix : {"--" + name, "-" + name}) {
    if (arg == prefix) {
      if (i + 1 >= argc) return false;
      *value = argv[++i];
      return true;
    }
    if (arg.rfind(prefix + "=", 0) == 0) {
      *value = arg.substr(prefix.size() + 1);
      return true;
    }
  }
  return false;
}

// Reads and applies a scenario file; false, with the reason on standard
// error, when it cannot.
bool applyScenarioFile(vz::hostsim::HostSim& sim, const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "velkar-host-sim: cannot read scenario %s\n", path.c_str());
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto doc = vz::hostsim::Json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) {
    std::fprintf(stderr, "velkar-host-sim: scenario %s is not valid JSON\n", path.c_str());
    return false;
  }
  if (std::string err = sim.applyScenario(doc); !err.empty()) {
    std::fprintf(stderr, "velkar-host-sim: scenario %s: %s\n", path.c_str(), err.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string portText;
  std::string scenarioPath;
  std::string onUsr1Path;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (flagValue(argc, argv, i, "port", &value)) {
      portText = value;
    } else if (flagValue(argc, argv, i, "scenario", &value)) {
      scenarioPath = value;
    } else if (flagValue(argc, argv, i, "on-usr1", &value)) {
      onUsr1Path = value;
    } else if (arg == "--verbose" || arg == "-verbose" || arg == "-v") {
      verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      usage("the simulated Host bridge service");
      return 0;
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }
  if (portText.empty()) return usage("--port is required");
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (end == portText.c_str() || *end != '\0' || port < 0 || port > 65535) return usage("--port must be 0-65535");

  // Every thread started from here on inherits the blocked signals; the main
  // thread takes them with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vz::hostsim::Options options;
  if (verbose) {
    options.log = [](const std::string& line) { std::fprintf(stderr, "velkar-host-sim: %s\n", line.c_str()); };
  }
  vz::hostsim::HostSim sim(options);
  if (!scenarioPath.empty() && !applyScenarioFile(sim, scenarioPath)) return 1;
  if (!sim.start(static_cast<int>(port))) {
    std::fprintf(stderr, "velkar-host-sim: %s\n", sim.error().c_str());
    return 1;
  }
  std::printf("velkar-host-sim listening on %s\n", sim.baseURL().c_str());
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    if (onUsr1Path.empty()) continue;
    if (applyScenarioFile(sim, onUsr1Path)) {
      std::fprintf(stderr, "velkar-host-sim: applied %s\n", onUsr1Path.c_str());
    }
  }
  sim.stop();
  return 0;
}
