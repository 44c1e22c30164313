// The service binary as the platform's launcher runs it: flags, environment,
// the listening line, signals and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "base/strings.h"
#include "support/child_process.h"
#include "support/loopback.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string serviceBinary() { return testing::binaryDir() + "/velkar-zax"; }

TEST(ServiceBinary, ServesUntilSigtermThenExitsZero) {
  testing::TempDir dir;
  int port = testing::freePort();
  testing::ChildProcess svc(serviceBinary(), {"--port", std::to_string(port), "-data-dir=" + dir.path()});
  ASSERT_TRUE(svc.waitForStderr("Velkar ZAX listening on :" + std::to_string(port), 10s)) << svc.stderrText();
  // One line, prefixed with the local date and time.
  EXPECT_TRUE(std::regex_search(svc.stderrText(),
                                std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Velkar ZAX listening on :\d+\n$)")))
      << svc.stderrText();

  std::string health = testing::rawExchange(port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(health, StartsWith("HTTP/1.1 200"));
  // A request in flight: its head is not complete when the signal comes.
  testing::RawConnection pending(port);
  ASSERT_TRUE(pending.send("POST /api/v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"));
  std::this_thread::sleep_for(50ms);

  svc.signal(SIGTERM);
  auto status = svc.wait(10s);
  ASSERT_TRUE(status.has_value()) << "the service did not exit after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(pending.readAnswer(2000), "") << "the connection in flight was not closed";
}

TEST(ServiceBinary, SigintAlsoEndsItCleanly) {
  testing::TempDir dir;
  int port = testing::freePort();
  testing::ChildProcess svc(serviceBinary(), {"-port=" + std::to_string(port)}, {"FNC_AGENT_DATA_DIR=" + dir.path()});
  ASSERT_TRUE(svc.waitForStderr("listening", 10s)) << svc.stderrText();
  svc.signal(SIGINT);
  auto status = svc.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

TEST(ServiceBinary, PortFromEnvironmentUnlessTheFlagSaysOtherwise) {
  testing::TempDir dir;
  int envPort = testing::freePort();
  {
    testing::ChildProcess svc(serviceBinary(), {"-data-dir", dir.path()},
                              {"VELKAR_ZAX_PORT=" + std::to_string(envPort)});
    EXPECT_TRUE(svc.waitForStderr("Velkar ZAX listening on :" + std::to_string(envPort) + "\n", 10s))
        << svc.stderrText();
  }
  int flagPort = testing::freePort();
  testing::ChildProcess svc(serviceBinary(), {"-data-dir", dir.path(), "-port", std::to_string(flagPort)},
                            {"VELKAR_ZAX_PORT=" + std::to_string(envPort)});
  EXPECT_TRUE(svc.waitForStderr("Velkar ZAX listening on :" + std::to_string(flagPort) + "\n", 10s))
      << svc.stderrText();
}

TEST(ServiceBinary, HelpAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {{"-h"}, 0, "HTTP 端口 (default 8080)"},
      {{"--help"}, 0, "Usage of velkar-zax:"},
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of velkar-zax:"},
      {{"-port", "x"}, 2, "invalid value \"x\" for flag -port: parse error"},
      {{"-port", "70000"}, 1, "invalid port"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back("-data-dir=" + dir.path());
    if (c.args[0] == "-h" || c.args[0] == "--help" || c.args[0] == "-nope") args.pop_back();
    testing::ChildProcess svc(serviceBinary(), args);
    auto status = svc.wait(10s);
    ASSERT_TRUE(status.has_value()) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0];
    EXPECT_THAT(svc.stderrText(), HasSubstr(c.output)) << c.args[0];
  }
}

TEST(ServiceBinary, StartUpFailuresExitWithStatusOne) {
  testing::TempDir dir;
  std::string file = dir.path() + "/file";
  std::ofstream(file) << "x";
  testing::ChildProcess badDir(serviceBinary(), {"-data-dir", file + "/sub", "-port", "0"});
  ASSERT_EQ(badDir.wait(10s), std::optional<int>(1));
  EXPECT_THAT(badDir.stderrText(), HasSubstr("create ZAX data directory: mkdir " + file + ": not a directory"));

  // The port is taken by another listener.
  int port = testing::freePort();
  testing::ChildProcess first(serviceBinary(), {"-data-dir", dir.path(), "-port", std::to_string(port)});
  ASSERT_TRUE(first.waitForStderr("listening", 10s));
  testing::ChildProcess second(serviceBinary(), {"-data-dir", dir.path(), "-port", std::to_string(port)});
  ASSERT_EQ(second.wait(10s), std::optional<int>(1));
  EXPECT_THAT(second.stderrText(), HasSubstr("listen tcp :" + std::to_string(port) + ": bind: address already in use"));
  EXPECT_THAT(second.stderrText(), ::testing::Not(HasSubstr("listening on")));
}

TEST(ServiceBinary, ARecordFileThatIsNotExactlyOneArrayStopsStartUpAndStaysAsItWas) {
  const std::string record =
      R"({"id":"a","modelName":"Velkar 未审查版","modelVersion":"0.2.20","modelId":"velkar-uncensored",)"
      R"("apiKey":"zimtel","status":"succeeded","stage":"ready","startedAt":"2026-12-14T11:55:50Z","userId":"u1"})";
  const std::string other = replaceAll(record, R"("id":"a")", R"("id":"b")");
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"two arrays", "[" + record + "]\n[" + other + "]\n"},
      {"a word after the array", "[]x"},
      {"text after a record", "[" + record + "]\nnot json"},
      {"an object after the array", "[]{}"},
      {"a comma after the array", "[" + record + "],"},
      {"a NUL byte after the array", std::string("[]\n\0[]", 6)},
      {"a byte order mark before it", "\xEF\xBB\xBF[" + record + "]"},
      {"null", "null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string file = dir.path() + "/deployments.json";
    std::ofstream(file, std::ios::binary) << c.content;
    testing::ChildProcess svc(serviceBinary(), {"-data-dir", dir.path(), "-port", "0"});
    EXPECT_EQ(svc.wait(10s), std::optional<int>(1)) << svc.stderrText();
    EXPECT_THAT(svc.stderrText(), HasSubstr("parse " + file + ": "));
    EXPECT_THAT(svc.stderrText(), ::testing::Not(HasSubstr("listening")));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << "the file was changed";
  }

  // White space around the one array is fine.
  testing::TempDir dir;
  std::ofstream(dir.path() + "/deployments.json", std::ios::binary) << " \r\n\t[" + record + "]\n\n \t";
  int port = testing::freePort();
  testing::ChildProcess svc(serviceBinary(), {"-data-dir", dir.path(), "-port", std::to_string(port)});
  EXPECT_TRUE(svc.waitForStderr("listening", 10s)) << svc.stderrText();
}

}  // namespace
}  // namespace vz
