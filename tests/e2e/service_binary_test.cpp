// The service binary as the platform's launcher runs it: flags, environment,
// the listening line, signals and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <thread>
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

// Covers the whole life of one child: start, a normal request, a signal with a request unfinished,
// exit. The port is passed with two dashes and a separate value, the data directory with one dash
// and an equals sign, so both flag spellings are exercised.
TEST(ServiceBinary, ServesUntilSigtermThenExitsZero) {
  testing::TempDir dir;
  int port = testing::freePort();
  testing::ChildProcess svc(serviceBinary(), {"--port", std::to_string(port), "-data-dir=" + dir.path()});
  // The wait must come before the exchange below, which needs a port that already accepts
  // connections.
  ASSERT_TRUE(svc.waitForStderr("Velkar ZAX listening on :" + std::to_string(port), 10s)) << svc.stderrText();
  // One line, prefixed with the local date and time.
  EXPECT_TRUE(std::regex_search(svc.stderrText(),
                                std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Velkar ZAX listening on :\d+\n$)")))
      << svc.stderrText();

  std::string health = testing::rawExchange(port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(health, StartsWith("HTTP/1.1 200"));
  // A request in flight: its head is not complete when the signal comes.
  testing::RawConnection pending(port);
  // The blank line ends the head, which promises 100 body bytes. Only the opening brace follows,
  // so the service is left waiting for 99 more.
  ASSERT_TRUE(pending.send("POST /api/v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"));
  // Gives the service time to pick the request up; a signal sent at once could arrive before the
  // connection is being served.
  std::this_thread::sleep_for(50ms);

  svc.signal(SIGTERM);
  // An empty result means the child was still running after 10 s, so it is asserted apart from the
  // exit status.
  auto status = svc.wait(10s);
  ASSERT_TRUE(status.has_value()) << "the service did not exit after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(pending.readAnswer(2000), "") << "the connection in flight was not closed";
}

TEST(ServiceBinary, SigintAlsoEndsItCleanly) {
  testing::TempDir dir;
  int port = testing::freePort();
  // Here the data directory comes from the environment instead of a flag, and the port uses the
  // single-dash form with an equals sign.
  testing::ChildProcess svc(serviceBinary(), {"-port=" + std::to_string(port)}, {"FNC_AGENT_DATA_DIR=" + dir.path()});
  ASSERT_TRUE(svc.waitForStderr("listening", 10s)) << svc.stderrText();
  svc.signal(SIGINT);
  auto status = svc.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// The first run shows that the variable is read at all. Without it, the second run would also pass
// for a service that ignores the environment.
TEST(ServiceBinary, PortFromEnvironmentUnlessTheFlagSaysOtherwise) {
  testing::TempDir dir;
  int envPort = testing::freePort();
  {
    // The inner block ends this child's lifetime before the second one starts on the same data
    // directory.
    testing::ChildProcess svc(serviceBinary(), {"-data-dir", dir.path()},
                              {"VELKAR_ZAX_PORT=" + std::to_string(envPort)});
    // The newline in the expected text closes the number: without it, a wait for ":808" would be
    // satisfied by ":8080".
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
    // Help ends with 0 and a command line that cannot be parsed with 2. A value that parses but is
    // out of range, such as 70000 (above 65535), ends with 1.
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
    // Help and the unknown flag run with their own arguments alone. The other cases keep the
    // temporary directory: {"-port", "70000"} runs with "-data-dir=" and the temporary path as a
    // third argument.
    if (c.args[0] == "-h" || c.args[0] == "--help" || c.args[0] == "-nope") args.pop_back();
    testing::ChildProcess svc(serviceBinary(), args);
    auto status = svc.wait(10s);
    ASSERT_TRUE(status.has_value()) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0];
    // Help text is expected on stderr too, although its status is 0.
    EXPECT_THAT(svc.stderrText(), HasSubstr(c.output)) << c.args[0];
  }
}

TEST(ServiceBinary, StartUpFailuresExitWithStatusOne) {
  testing::TempDir dir;
  std::string file = dir.path() + "/file";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the child starts.
  std::ofstream(file) << "x";
  // A directory cannot be made below a regular file, so start-up fails. The message names the file
  // that blocks the path, not the "/sub" below it.
  testing::ChildProcess badDir(serviceBinary(), {"-data-dir", file + "/sub", "-port", "0"});
  ASSERT_EQ(badDir.wait(10s), std::optional<int>(1));
  EXPECT_THAT(badDir.stderrText(), HasSubstr("create ZAX data directory: mkdir " + file + ": not a directory"));

  // The port is taken by another listener.
  int port = testing::freePort();
  testing::ChildProcess first(serviceBinary(), {"-data-dir", dir.path(), "-port", std::to_string(port)});
  // The first service must hold the port before the second starts, or the second could win the
  // bind and the roles would swap.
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
  // The pattern includes the quotes and the key, so only the record's id changes and the "userId"
  // member stays as it is.
  const std::string other = replaceAll(record, R"("id":"a")", R"("id":"b")");
  struct Case {
    std::string name;
    std::string content;
  };
  // The first six start with a complete array, so a reader that stops after one value would accept
  // them. The NUL case passes its length, 6, because a plain literal would end at the NUL and
  // leave the valid "[]\n".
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
    // Byte for byte, so a refused start that rewrote or tidied the file would show here.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << "the file was changed";
  }

  // White space around the one array is fine.
  testing::TempDir dir;
  // The padding uses the four characters JSON counts as white space: space, tab, line feed and
  // carriage return.
  std::ofstream(dir.path() + "/deployments.json", std::ios::binary) << " \r\n\t[" + record + "]\n\n \t";
  int port = testing::freePort();
  testing::ChildProcess svc(serviceBinary(), {"-data-dir", dir.path(), "-port", std::to_string(port)});
  EXPECT_TRUE(svc.waitForStderr("listening", 10s)) << svc.stderrText();
}


// A large record file cut short in place while the service reads it at
// start-up (truncate, or a restore tool's copy over it): the service either
// stops with an error naming the file, or serves a table the file held,
// whole. Never a signal. The cut comes at a spread of moments after the
// start, so that some land inside the read.
TEST(ServiceBinary, ARecordFileCutShortWhileItIsReadNeverKillsTheService) {
  // 400 records of 1,000 log entries: about 34 MB.
  auto recordsFile = [](int records) {
    std::string text = "[\n";
    for (int i = 0; i < records; ++i) {
      text += R"(  {"id": ")" + fmt::format("{:024x}", i) +
              R"(", "modelName": "Velkar 未审查版", "status": "succeeded", "stage": "ready", )"
              R"("startedAt": "2026-12-14T11:55:50Z", "logs": [)";
      for (int l = 0; l < 1000; ++l) {
        // Entry 61, for example, gets the time 11:55:01.000000061 and the message number 61. The
        // comma goes before each entry but the first, which keeps the array valid.
        text += fmt::format(R"({}{{"timestamp": "2026-12-14T11:55:{:02}.{:09}Z", "message": "rank0：拉取镜像 {}%"}})",
                            l == 0 ? "" : ", ", l % 60, l, l % 100);
      }
      text += R"(], "userId": "u1"})";
      text += i + 1 < records ? ",\n" : "\n";
    }
    return text + "]\n";
  };
  const std::string big = recordsFile(400);
  const std::string small = "[]\n";  // a copy of an empty table
  // Printed at the end but not asserted, because the split between the two outcomes depends on
  // timing.
  int listened = 0, refused = 0;
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    testing::TempDir dir;
    const std::string file = dir.path() + "/deployments.json";
    std::ofstream(file, std::ios::binary) << big;
    const int port = testing::freePort();
    testing::ChildProcess svc(serviceBinary(), {"-data-dir", dir.path(), "-port", std::to_string(port),
                                                "-backend-url", "http://127.0.0.1:1"});
    // Run 0 cuts at once, run 11 after 165 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(15 * run));
    if (run % 2 == 0) {
      // Even runs keep the first 4096 bytes, which end inside the first record's log entries, so
      // what is left is not valid JSON.
      ASSERT_EQ(::truncate(file.c_str(), 4096), 0);
    } else {
      // Odd runs empty the same file and write the small table into it. The file is not replaced
      // by a new one, so a reader that has it open sees the change.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << small;
    }
    // Listening, or exited.
    auto exited = svc.wait(0ms);
    // Polls for up to about 10 s and stops at the first sign of either outcome. If neither comes,
    // the assertion on "listening" below fails.
    for (int i = 0; i < 1000 && !exited && svc.stderrText().find("listening") == std::string::npos; ++i) {
      exited = svc.wait(10ms);
    }
    if (exited) {
      ASSERT_EQ(*exited, 1) << "killed by a signal? " << svc.stderrText();
      EXPECT_THAT(svc.stderrText(), HasSubstr(file + ": ")) << "an error naming the file";
      ++refused;
      continue;
    }
    ASSERT_THAT(svc.stderrText(), HasSubstr("listening"));
    ++listened;
    // A table the file held: its first and last records, or the copy's
    // none.
    auto status = [&](int i) {
      const std::string answer = testing::rawExchange(
          port, "GET /api/v1/deployments/" + fmt::format("{:024x}", i) +
                    " HTTP/1.1\r\nHost: x\r\nX-QX-User-ID: u1\r\nConnection: close\r\n\r\n",
          30000);
      // Twelve characters hold the version and the code, as in "HTTP/1.1 200". A shorter or empty
      // answer matches neither accepted value and fails the run.
      return answer.substr(0, 12);
    };
    // The complete table gives 200 for both ids and the empty copy 404 for both. A 200 with a 404
    // would mean that only part of the table was loaded.
    const std::string first = status(0), last = status(399);
    EXPECT_TRUE(first == last && (first == "HTTP/1.1 200" || first == "HTTP/1.1 404"))
        << first << " / " << last << ": a table the file never held";
  }
  std::cout << "listened " << listened << " times, refused " << refused << " times\n";
}

}  // namespace
}  // namespace vz
