// velkar-zax-cli: the operator's command line for the Velkar ZAX service. It
// talks to the service's HTTP API and to nothing else.
//
// Exit statuses: 0 done; 1 the service refused or the deployment ended
// unsuccessfully; 2 bad usage; 3 a confirmation is needed (the message names
// the flag that gives it); 4 the service could not be reached.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/server_events.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Also the status when a followed deployment is deleted, or when the --write file cannot be
// written.
constexpr int kExitRefused = 1;
// Covers a missing user identity as well as errors found by the parser.
constexpr int kExitUsage = 2;
constexpr int kExitConfirm = 3;
constexpr int kExitUnreachable = 4;

// A variable that is set but empty counts as unset, so the fallback applies.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The defaults come from the environment when the object is built, and the command line then
// overwrites them. Client and FollowView keep references to it, so it must outlive both.
struct Options {
  std::string url = envOr("VELKAR_ZAX_URL", "http://127.0.0.1:8080");
  std::string user = envOr("VELKAR_ZAX_USER", envOr("FENNIC_USER_ID", ""));
  bool json = false;
};

// Status 0 means that no complete HTTP answer came. Only stream() returns it; call() throws Exit
// instead.
struct Reply {
  long status = 0;
  std::string body;
  json value;  // discarded when not JSON
};

// Ends the program with an exit status, after the message has been printed.
struct Exit {
  // Thrown rather than calling std::exit, so that destructors run on the way up to main().
  int status;
};

class Client {
 public:
  explicit Client(const Options& o) : o_(o), http_(60s) {}

  // Returns whatever status the service answered, refusals included; expect() sorts those out.
  // Only a request that got no answer at all ends the program from here.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    vz::HttpRequest req;
    req.method = method;
    std::string base = o_.url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    req.url = base + path;
    req.body = body;
    if (!o_.user.empty()) req.headers.emplace_back("X-QX-User-ID", o_.user);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto res = http_.send(vz::Context(), req, std::size_t{64} << 20);
    if (!res) {
      std::cerr << "error: cannot reach the service at " << o_.url << ": " << res.error().text() << "\n";
      throw Exit{kExitUnreachable};
    }
    // The last argument turns parse exceptions off. A body that is not JSON, such as a proxy's
    // error page, gives a discarded value, and explainRefusal() can still show the raw text.
    Reply r{res->status, res->body, json::parse(res->body, nullptr, false)};
    return r;
  }

  // An answer whose 2xx body is a stream: its pieces go to onPiece as they
  // come, until it returns false or the stream ends. Status 0 when the
  // stream broke off or could not be opened.
  Reply stream(const std::string& path, const std::function<bool(std::string_view)>& onPiece) {
    vz::HttpRequest req;
    std::string base = o_.url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    req.url = base + path;
    req.headers.emplace_back("Accept", "text/event-stream");
    if (!o_.user.empty()) req.headers.emplace_back("X-QX-User-ID", o_.user);
    req.onBody = onPiece;
    auto res = streams_.send(vz::Context(), req);
    // Prints nothing and does not throw, unlike call(): follow() takes status 0 as the cue to
    // poll, and the first poll reports a service that is really out of reach.
    if (!res) return Reply{};
    return Reply{res->status, res->body, json::parse(res->body, nullptr, false)};
  }

  // The answer's value on success (2xx); otherwise the service's words and
  // the matching exit status.
  json expect(const std::string& method, const std::string& path, const std::string& body = "") {
    Reply r = call(method, path, body);
    if (r.status >= 200 && r.status <= 299) return r.value;
    // With --json the refusal's raw body goes to stdout for scripts, while the explanation goes to
    // stderr in either mode.
    if (o_.json) std::cout << r.body;
    explainRefusal(r);
    throw Exit{isConfirmation(r) ? kExitConfirm : kExitRefused};
  }

  // Both the 409 and the flag are needed. A 409 without the flag is an ordinary refusal and exits
  // with 1, not 3. The is_object() test has to come before value(), which throws on anything else.
  static bool isConfirmation(const Reply& r) {
    return r.status == 409 && r.value.is_object() && r.value.value("requiresConfirmation", false);
  }

  // Static and free of the options so that follow() can use it for a refused stream, which does
  // not pass through expect().
  static void explainRefusal(const Reply& r) {
    const json& v = r.value;
    std::string error = v.is_object() ? v.value("error", "") : "";
    if (isConfirmation(r)) {
      if (!error.empty()) std::cerr << error << "\n";
      for (const auto& reason : v.value("reasons", json::array())) std::cerr << "  - " << reason.get<std::string>() << "\n";
      // The key's presence picks the advice. Ids "a" and "b" give " --stop-protected a
      // --stop-protected b", ready to append to the command just run.
      if (v.contains("protectedProcessIds")) {
        std::string flags;
        for (const auto& id : v["protectedProcessIds"]) flags += " --stop-protected " + id.get<std::string>();
        std::cerr << "Other model services run on the devices. To stop exactly these, repeat with:" << flags << "\n";
      } else {
        std::cerr << "This package's model service already runs there. To stop it, repeat with: --stop-existing\n";
      }
      return;
    }
    // Falls back from the JSON "error" field to the raw body, and to the bare status when the body
    // is empty too, so the message always has some text.
    if (error.empty()) error = r.body.empty() ? fmt::format("HTTP {}", r.status) : r.body;
    std::cerr << "error (HTTP " << r.status << "): " << error << "\n";
    if (v.is_object() && v.contains("deploymentId")) {
      std::cerr << "the running deployment: " << v["deploymentId"].get<std::string>() << "\n";
    }
  }

 private:
  const Options& o_;
  vz::HttpClient http_;
  vz::HttpClient streams_{std::chrono::milliseconds(0)};  // a stream has no end in time
};

// A whole number of the answer, 0 when absent (JSON numbers may exceed int).
std::int64_t i64(const json& v, const char* key) {
  // A null or a string under the key also gives 0, where json::value() would throw for the wrong
  // type.
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

// Divides by 1024 until the value is below it or the unit is TiB: 1023 stays "1023 B", 1536
// becomes "1.5 KiB", and 2048 TiB prints as "2048.0 TiB" because the units end there.
std::string bytes(std::int64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", n) : fmt::format("{:.1f} {}", v, units[u]);
}

// Shows the two largest units and cuts off the rest: 3725 s is 1 h, 2 min and 5 s and prints
// "1h02m"; 125 s prints "2m05s".
std::string duration(std::int64_t s) {
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
  if (s >= 60) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

// The serving watchdog's last look: "ok", "failing: <detail>", or "" before
// the first probe.
std::string servingText(const json& r, bool withDetail) {
  auto it = r.find("serving");
  if (it == r.end() || !it->is_object()) return "";
  // A "serving" object without "ok" counts as failing. The list view leaves the detail out to keep
  // each deployment on one line.
  if (it->value("ok", false)) return "ok";
  std::string detail = it->value("detail", "");
  return withDetail && !detail.empty() ? "failing: " + detail : "failing";
}

// The automatic recovery's state: "" while none has happened, else
// "<n> attempt(s), last <time>" and the next time or the give-up.
std::string recoveryText(const json& r) {
  auto it = r.find("recovery");
  if (it == r.end() || !it->is_object()) return "";
  const std::int64_t n = i64(*it, "attempts");
  std::string text = fmt::format("{} attempt{}, last {}", n, n == 1 ? "" : "s", it->value("lastAt", ""));
  // Giving up takes precedence: a "nextAt" still in the record is not shown then.
  if (it->value("gaveUp", false)) return text + ", gave up (act on the deployment to resume)";
  if (std::string next = it->value("nextAt", ""); !next.empty()) text += ", next not before " + next;
  return text;
}

// Lines whose field is absent, empty or zero are left out, so a young record prints short. The
// answers to show, rename and the actions other than delete all end up here.
void printRecord(const json& r) {
  fmt::print("{}  {}  {}\n", r.value("id", ""), r.value("status", ""), r.value("deviceName", ""));
  fmt::print("  devices:  {}\n", r.value("serialNumbers", json::array()).dump());
  fmt::print("  stage:    {} ({}%)\n", r.value("stage", ""), i64(r, "progress"));
  if (!r.value("message", "").empty()) fmt::print("  message:  {}\n", r.value("message", ""));
  if (!r.value("error", "").empty()) fmt::print("  error:    {}\n", r.value("error", ""));
  if (!r.value("apiUrl", "").empty()) fmt::print("  API URL:  {}\n", r.value("apiUrl", ""));
  if (std::string serving = servingText(r, true); !serving.empty()) {
    // Indexing a const json needs the key to exist; the non-empty text from servingText() has just
    // shown that "serving" is there and is an object.
    fmt::print("  serving:  {} (checked {})\n", serving, r["serving"].value("checkedAt", ""));
  }
  if (std::string recovery = recoveryText(r); !recovery.empty()) fmt::print("  recovery: {}\n", recovery);
  fmt::print("  context:  {} tokens, {} sequences\n", i64(r, "contextLength"), i64(r, "concurrency"));
  if (i64(r, "memoryUsageBytes") > 0) fmt::print("  memory:   {}\n", bytes(i64(r, "memoryUsageBytes")));
  if (i64(r, "diskUsageBytes") > 0) {
    fmt::print("  disk:     {}{}\n", bytes(i64(r, "diskUsageBytes")), r.value("diskUsageEstimated", false) ? " (estimated)" : "");
  }
}

// A status not listed here counts as still running, so a new final status must be added or
// follow() will not end on it.
bool terminal(const std::string& status) {
  return status == "succeeded" || status == "failed" || status == "canceled" || status == "stopped";
}

// What one follow has printed: the log lines shown and the last progress line.
class FollowView {
 public:
  // One view serves both the stream and the polling after it, so that a switch between them does
  // not print the old log lines again.
  FollowView(const Options& o, std::string id) : o_(o), id_(std::move(id)) {}

  // Shows a new state of the record; the exit status once it has ended.
  std::optional<int> show(const json& r) {
    // Each record carries its whole log, and logsShown_ is the index of the first entry not yet
    // printed.
    const json logs = r.value("logs", json::array());
    // The log keeps its newest 1000 entries: start over when it shrank.
    if (logs.size() < logsShown_) logsShown_ = 0;
    for (; logsShown_ < logs.size(); ++logsShown_) {
      // On a terminal the bar sits on the current line without a newline. This returns to its
      // start and erases it, so the log line takes its place. Clearing lastLine_ afterwards makes
      // the bar be drawn again below, even if its text is unchanged.
      if (tty_ && !lastLine_.empty()) std::cout << "\r\033[K";
      std::cout << "  | " << logs[logsShown_].value("message", "") << "\n";
      lastLine_.clear();
    }
    const std::string status = r.value("status", "");
    const auto progress = static_cast<int>(i64(r, "progress"));
    const int width = 30;
    // Integer division fills the bar only at 100: 50 gives 15 of 30 cells and 99 gives 29. The
    // clamp matters for the casts below, since 120 would give 36 filled and a negative rest, which
    // turns into a huge string length.
    const int filled = std::clamp(progress, 0, 100) * width / 100;
    std::string bar = std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(width - filled), '-');
    std::string line = fmt::format("[{}] {:3}% {:<18} phase {:3}%", bar, progress, r.value("stage", ""),
                                   i64(r, "phaseProgress"));
    if (i64(r, "totalBytes") > 0) {
      line += fmt::format("  {} / {}", bytes(i64(r, "currentBytes")), bytes(i64(r, "totalBytes")));
    }
    if (i64(r, "speedBytesPerSecond") > 0) line += fmt::format("  {}/s", bytes(i64(r, "speedBytesPerSecond")));
    if (i64(r, "etaSeconds") > 0) line += "  ETA " + duration(i64(r, "etaSeconds"));
    // A state that looks the same prints nothing. Without this, output sent to a file would gain a
    // line with every poll.
    if (line != lastLine_) {
      if (tty_) {
        std::cout << "\r\033[K" << line << std::flush;
      } else {
        std::cout << line << "\n" << std::flush;
      }
      lastLine_ = line;
    }
    if (!terminal(status)) return std::nullopt;
    if (tty_) std::cout << "\n";
    if (o_.json) {
      std::cout << r.dump() << "\n";
    } else {
      std::cout << "deployment " << id_ << " " << status << "\n";
      if (!r.value("error", "").empty()) std::cout << "error: " << r.value("error", "") << "\n";
      if (!r.value("apiUrl", "").empty()) std::cout << "API URL: " << r.value("apiUrl", "") << "\n";
    }
    // "stopped" counts as success, since a follow may be watching a stop that was asked for;
    // "failed" and "canceled" do not.
    return status == "succeeded" || status == "stopped" ? 0 : kExitRefused;
  }

  int deleted() {
    if (tty_ && !lastLine_.empty()) std::cout << "\n";
    std::cout << "deployment " << id_ << " was deleted\n";
    return kExitRefused;
  }

 private:
  const Options& o_;
  const std::string id_;
  // Decides between redrawing one line and printing a new line per change, so that redirected
  // output holds no control codes.
  const bool tty_ = ::isatty(STDOUT_FILENO) == 1;
  std::size_t logsShown_ = 0;
  std::string lastLine_;
};

// Follows a deployment until it ends: a progress bar with stage, overall and
// phase percentage, bytes, speed and time left, and the new log lines. The
// record comes from the service's event stream; a service that answers the
// stream with 404 (one without streams, or an unknown deployment) is polled
// instead, as is one whose stream breaks off.
int follow(Client& c, const Options& o, const std::string& id) {
  FollowView view(o, id);
  // Set by the callback once the deployment has ended or was deleted; still empty afterwards means
  // the stream stopped too early.
  std::optional<int> outcome;
  vz::ServerEventParser events;
  Reply streamed = c.stream("/api/v1/deployments/" + id + "/events", [&](std::string_view piece) {
    events.feed(piece);
    // A piece need not match an event: it may complete several or none, so the parser is drained
    // before more is read.
    while (auto e = events.next()) {
      if (e->type == "deleted") {
        outcome = view.deleted();
        return false;
      }
      if (e->type != "record") continue;
      json r = json::parse(e->data, nullptr, false);
      if (r.is_object()) outcome = view.show(r);
      if (outcome) return false;
    }
    return true;
  });
  // Comes before the status check: once the end has been seen, how the stream closed no longer
  // matters.
  if (outcome) return *outcome;
  // Only a real refusal such as 401 or 500 ends here. 404, 0 and a 2xx stream that finished before
  // the deployment did all go on to the polling loop.
  if (streamed.status != 404 && streamed.status != 0 && (streamed.status < 200 || streamed.status > 299)) {
    if (o.json) std::cout << streamed.body;
    Client::explainRefusal(streamed);
    return kExitRefused;
  }
  for (;;) {
    // expect() throws on a refusal or a lost service, so those leave the loop as well as a final
    // status does.
    json r = c.expect("GET", "/api/v1/deployments/" + id);
    if (auto done = view.show(r)) return *done;
    std::this_thread::sleep_for(500ms);
  }
}

int run(int argc, char** argv) {
  Options o;
  CLI::App app{"velkar-zax-cli: deploy and manage Velkar on a pair of Obrin devices through the Velkar ZAX service"};
  app.require_subcommand(1);
  app.add_option("--url", o.url, "service address (env VELKAR_ZAX_URL)")->capture_default_str();
  app.add_option("--user", o.user, "user identity (env VELKAR_ZAX_USER, else FENNIC_USER_ID)");
  app.add_flag("--json", o.json, "print the service's raw answers");

  // Several subcommands write to the same variables, which works because exactly one subcommand is
  // required per run. The parser keeps references to them, so they must live until parse() has
  // returned.
  std::string id, serial, name, writePath, rank0, rank1;
  std::int64_t contextLength = 0;
  bool stopExisting = false;
  std::vector<std::string> stopProtected;

  auto* devices = app.add_subcommand("devices", "list the compatible devices");
  auto* check = app.add_subcommand("check", "check whether a device can take the model");
  check->add_option("serial", serial, "device serial number")->required();
  check->add_option("--context-length", contextLength, "context length in tokens");
  auto* deploy = app.add_subcommand("deploy", "deploy on a pair (rank 0 first) and follow the progress");
  deploy->add_option("rank0", rank0, "serial number of rank 0 (the API node)")->required();
  deploy->add_option("rank1", rank1, "serial number of rank 1")->required();
  deploy->add_option("--context-length", contextLength, "context length in tokens");
  deploy->add_flag("--stop-existing", stopExisting, "stop this package's model service found on the pair");
  deploy->add_option("--stop-protected", stopProtected, "stop this other model service (repeat for each)");
  auto* list = app.add_subcommand("list", "list your deployments");
  auto* show = app.add_subcommand("show", "show one deployment");
  auto* followCmd = app.add_subcommand("follow", "follow a deployment until it ends");
  std::map<std::string, CLI::App*> actions;
  // Each name is both the subcommand and the last part of the path it posts to, except "delete",
  // which the dispatch below handles by itself.
  for (const char* a : {"cancel", "stop", "start", "retry", "delete"}) {
    actions[a] = app.add_subcommand(a, std::string(a) + " a deployment");
    actions[a]->add_option("id", id, "deployment id")->required();
  }
  actions["start"]->add_flag("--stop-existing", stopExisting, "stop this package's model service found on the pair");
  actions["start"]->add_option("--stop-protected", stopProtected, "stop this other model service (repeat for each)");
  for (auto* sc : {show, followCmd}) sc->add_option("id", id, "deployment id")->required();
  auto* rename = app.add_subcommand("rename", "rename a deployment's device pair");
  rename->add_option("id", id, "deployment id")->required();
  rename->add_option("name", name, "new name")->required();
  auto* agent = app.add_subcommand("agent-config", "the Pi Agent models.json of a running deployment");
  agent->add_option("id", id, "deployment id")->required();
  agent->add_option("--write", writePath, "write the configuration to this file");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the help or the error and returns 0 for --help. Its other codes are the
    // library's own, so they are folded into the usage status.
    int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }
  // Checked after parsing, so --help works without an identity and --user can supply one.
  if (o.user.empty()) {
    std::cerr << "error: no user identity: pass --user or set VELKAR_ZAX_USER\n";
    return kExitUsage;
  }

  Client c(o);
  auto out = [&](const json& v, const std::function<void()>& human) {
    if (o.json) {
      std::cout << v.dump() << "\n";
    } else {
      human();
    }
  };
  // Holds only what the operator confirmed. "--stop-protected a --stop-protected b" gives
  // stopProtected true and protectedProcessIds ["a","b"]; with no flags the object is empty.
  auto confirmations = [&] {
    json body = json::object();
    if (stopExisting) body["stopExisting"] = true;
    if (!stopProtected.empty()) {
      body["stopProtected"] = true;
      body["protectedProcessIds"] = stopProtected;
    }
    return body;
  };

  if (*devices) {
    json v = c.expect("GET", "/api/v1/devices");
    out(v, [&] {
      for (const auto& d : v) {
        fmt::print("{:<16} {:<12} {:<26} {:<15} {}\n", d.value("serialNumber", ""), d.value("name", ""), d.value("model", ""),
                   d.value("ip", ""), d.value("online", false) ? "online" : "offline");
      }
    });
  } else if (*check) {
    std::string path = "/api/v1/deployments/requirements?serialNumber=" + vz::queryEscape(serial);
    // 0 stands for "not given", and the parameter is then left out of the request.
    if (contextLength > 0) path += "&contextLength=" + std::to_string(contextLength);
    json v = c.expect("GET", path);
    out(v, [&] {
      // A successful answer can still carry an error about this device; the other fields are then
      // not printed.
      if (v.contains("error")) {
        fmt::print("{}: cannot take the model: {}\n", serial, v.value("error", ""));
        return;
      }
      fmt::print("{}: {}\n", serial, v.value("online", false) ? "online" : "offline");
      fmt::print("  context length:    {} tokens\n", i64(v, "contextLength"));
      if (v.contains("remainingMemoryBytes")) fmt::print("  memory left after: {}\n", bytes(i64(v, "remainingMemoryBytes")));
      if (v.value("requiresStop", false)) fmt::print("  this package's service runs there: deploy with --stop-existing\n");
      for (const auto& id : v.value("protectedProcessIds", json::array())) {
        fmt::print("  other model service {}: deploy with --stop-protected {}\n", id.get<std::string>(), id.get<std::string>());
      }
      if (!v.value("requiresStop", false) && !v.contains("protectedProcessIds")) fmt::print("  nothing to stop\n");
    });
  } else if (*deploy) {
    json body = confirmations();
    // The order carries meaning: the first serial number is rank 0, the API node.
    body["serialNumbers"] = {rank0, rank1};
    if (contextLength > 0) body["contextLength"] = contextLength;
    json v = c.expect("POST", "/api/v1/deployments", body.dump());
    const std::string created = v.value("id", "");
    if (!o.json) std::cout << "deployment " << created << " created; following it\n";
    return follow(c, o, created);
  } else if (*list) {
    json v = c.expect("GET", "/api/v1/deployments");
    out(v, [&] {
      if (v.empty()) std::cout << "no deployments\n";
      for (const auto& r : v) {
        std::string serving = servingText(r, false);
        fmt::print("{}  {:<10} {:<18} {:3}%  {}{}\n", r.value("id", ""), r.value("status", ""), r.value("stage", ""),
                   i64(r, "progress"), r.value("serialNumbers", json::array()).dump(),
                   serving.empty() ? "" : "  serving " + serving);
      }
    });
  } else if (*show) {
    json v = c.expect("GET", "/api/v1/deployments/" + id);
    out(v, [&] { printRecord(v); });
  } else if (*followCmd) {
    return follow(c, o, id);
  } else if (*rename) {
    json v = c.expect("PATCH", "/api/v1/deployments/" + id, json{{"deviceName", name}}.dump());
    out(v, [&] { printRecord(v); });
  } else if (*agent) {
    json v = c.expect("GET", "/api/v1/deployments/" + id + "/pi-agent-config");
    std::string text = v.value("config", json::object()).dump(2) + "\n";
    if (!writePath.empty()) {
      // Done before anything is printed, so a file that cannot be opened yields only the error. An
      // existing file is replaced.
      std::ofstream f(writePath, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f) {
        std::cerr << "error: cannot write " << writePath << "\n";
        return kExitRefused;
      }
    }
    out(v, [&] {
      std::cout << "# place this at " << v.value("path", "") << (writePath.empty() ? "" : " (written to " + writePath + ")")
                << "\n"
                << text;
    });
  } else {
    // Finds the action that was parsed; the name bound here is the action's and hides the rename
    // argument.
    for (const auto& [name, sc] : actions) {
      if (!*sc) continue;
      if (name == "delete") {
        c.expect("DELETE", "/api/v1/deployments/" + id);
        if (!o.json) std::cout << "deployment " << id << " deleted\n";
        return 0;
      }
      // Only "start" sends a body, "{}" when nothing was confirmed. The other actions pass an
      // empty string, and call() then sets no Content-Type.
      std::string body = name == "start" ? confirmations().dump() : "";
      json v = c.expect("POST", "/api/v1/deployments/" + id + "/" + name, body);
      out(v, [&] { printRecord(v); });
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Exit& e) {
    return e.status;
  }
}
