// velkar-zax: the back end of the Velkar model package. Reads its flags and
// environment, builds the Server, serves the HTTP API on all interfaces, and
// shuts down on SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/http_server.h"
#include "server/server.h"
#include "server/service_config.h"

namespace {

// Ends the process without running destructors: workers that still run keep
// using the Server until the very end, and the next start repairs their
// records.
[[noreturn]] void quit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vz;

  // At most four malloc arenas, however many handler threads a burst
  // starts: each thread's arena keeps freed memory of its own (curl handles,
  // answers) that trimming after the burst cannot return while it is
  // fragmented, and on two cores more arenas buy no speed.
  mallopt(M_ARENA_MAX, 4);
  // An answer of up to 16 MiB (a listing of records with long logs is a few
  // MiB) is made in an arena's memory, and what a burst frees there stays
  // for the next answers until the handler pool goes idle and trims it:
  // fresh memory for every answer costs a page fault per 4 KiB, which on a
  // small machine is more than writing the answer. Left to itself, glibc
  // would set these limits from the largest block freed so far, which made
  // listings cheap or dear depending on what the process had done before.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);

  // Every thread started from here on inherits the blocked signals; the
  // signal thread alone receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string program = argc > 0 ? argv[0] : "velkar-zax";
  if (auto slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ConfigOutcome read = readServiceConfig(program, args, processEnvironment());
  switch (read.kind) {
    case ConfigOutcome::Kind::help:
      std::fputs(read.usage.c_str(), stderr);
      quit(0);
    case ConfigOutcome::Kind::badFlag:
      std::fprintf(stderr, "%s\n%s", read.error.c_str(), read.usage.c_str());
      quit(2);
    case ConfigOutcome::Kind::badSetting:
      logLine(read.error);
      quit(1);
    case ConfigOutcome::Kind::run:
      break;
  }
  const ServiceConfig& cfg = read.config;

  auto server = Server::create(cfg);
  if (!server) {
    logLine(server.error().text());
    quit(1);
  }
  // Reading the record file leaves the file's text and its parsed tree
  // freed between the records: their pages go back to the system.
  ::malloc_trim(0);

  std::string addr = ":" + std::to_string(cfg.port);
  if (cfg.port < 0 || cfg.port > 65535) {
    logLine("listen tcp: address " + std::to_string(cfg.port) + ": invalid port");
    quit(1);
  }
  HttpServer http((*server)->handler(), Server::httpOptions());
  // All interfaces: IPv6 with IPv4 mapped where the machine has IPv6.
  auto bound = http.bind("::", static_cast<int>(cfg.port));
  if (!bound) bound = http.bind("0.0.0.0", static_cast<int>(cfg.port));
  if (!bound) {
    logLine("listen tcp " + addr + ": " + bound.error().text());
    quit(1);
  }

  std::thread([&http, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    http.stop();
  }).detach();

  if (cfg.autoRecover) {
    if (cfg.servingInterval.count() == 0) {
      logLine("VELKAR_ZAX_AUTO_RECOVER=on 未生效：自动恢复依赖服务健康检查，而 VELKAR_ZAX_SERVING_CHECK_SECONDS=0 已关闭健康检查");
    } else {
      (*server)->enableAutoRecovery();
    }
  }
  (*server)->startServingWatchdog(cfg.servingInterval);
  logLine("Velkar ZAX listening on " + addr);
  auto served = http.serve();
  if (!served) {
    logLine(served.error().text());
    quit(1);
  }
  (*server)->close();
  quit(0);
}
