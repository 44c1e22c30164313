// Fuzz harnesses for everything that reads outside input. One program, one
// target per name:
//
//   vz_fuzz TARGET FILE...      runs each file through the target once (the
//                               smoke run of the test command, or a replay)
//   vz_fuzz TARGET              runs standard input through it (afl-fuzz)
//
// Built with afl-g++ (scripts/fuzz.sh) the same program runs under afl-fuzz,
// reading one input from standard input per run.
//
// Targets:
//   api            a request to the service: "METHOD PATH\n" then the body,
//                  through the whole route table (path cleaning, record path
//                  parsing, the strict decoders); the Host is unreachable
//   record_file    the record file loader, with its repairs
//   host_answers   the lenient decoders of every Host answer
//   runtime_env    the runtime metadata validation, its environment
//                  overrides given one per line (NAME=value)
//   text_json      publicServiceText and the JSON encoder: encoding never
//                  throws and its output always parses back to the text
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "artifacts/runtime_cache.h"
#include "artifacts/runtime_image.h"
#include "base/constants.h"
#include "base/json.h"
#include "base/strings.h"
#include "catalog/deploy_request.h"
#include "server/server.h"
#include "host/records.h"
#include "records/record_store.h"

namespace {

using Target = std::function<void(const std::string&)>;

std::string scratchDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/vz-fuzz-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return std::string(d == nullptr ? "/tmp" : d);
  }();
  return dir;
}

void apiTarget(const std::string& input) {
  static std::unique_ptr<vz::Server> server = [] {
    ::setenv("FENNIC_USER_ID", "", 1);
    auto s = vz::Server::create("http://127.0.0.1:9", scratchDir() + "/api");
    if (!s) std::abort();
    return std::move(*s);
  }();
  static vz::Handler handler = server->handler();
  std::size_t nl = input.find('\n');
  std::string head = input.substr(0, nl);
  std::string body = nl == std::string::npos ? "" : input.substr(nl + 1);
  std::size_t sp = head.find(' ');
  vz::Request req;
  req.method = head.substr(0, sp);
  std::string target = sp == std::string::npos ? "/" : head.substr(sp + 1);
  std::size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.headers.add("X-QX-User-ID", "fuzz-user");
  std::size_t offset = 0;
  req.hasBody = !body.empty();
  req.body = [&](std::size_t max) {
    std::string part = body.substr(offset, max);
    offset += part.size();
    return part;
  };
  vz::Response res;
  handler(req, res);
  if (res.status < 100 || res.status > 599) std::abort();
  // Every JSON answer parses.
  if (res.headers.get("Content-Type").starts_with("application/json") &&
      nlohmann::json::parse(res.body, nullptr, false).is_discarded()) {
    std::abort();
  }
}

void recordFileTarget(const std::string& input) {
  const std::string path = scratchDir() + "/deployments.json";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << input;
  }
  vz::RecordStore store(path, vz::systemClock());
  if (store.load()) {
    // What loaded writes back and loads again.
    store.write([&](vz::RecordStore::Tables& t) { return store.flushLocked(t); });
    vz::RecordStore again(path, vz::systemClock());
    if (!again.load()) std::abort();
  }
}

template <class T>
void decodeAs(const std::string& input) {
  T value;
  (void)vz::json::decode(input, value, vz::json::Mode::lenient);
  // Whatever was decoded encodes to JSON that parses.
  if (nlohmann::json::parse(vz::json::encode(value), nullptr, false).is_discarded()) std::abort();
}

void hostAnswersTarget(const std::string& input) {
  decodeAs<vz::HostCapabilities>(input);
  decodeAs<std::vector<vz::HostDevice>>(input);
  decodeAs<vz::HostProcessStatus>(input);
  decodeAs<vz::HostDeviceResources>(input);
  decodeAs<vz::HostServiceResourceUsage>(input);
  decodeAs<vz::HostServiceDeployStatus>(input);
  decodeAs<vz::HealthResponse>(input);
  decodeAs<vz::ImageStatusResponse>(input);
  decodeAs<vz::ImageLoadResponse>(input);
  decodeAs<vz::ArtifactPrepareResponse>(input);
  decodeAs<vz::RuntimeCacheLookupResponse>(input);
  decodeAs<vz::CacheRestoreResponse>(input);
  decodeAs<vz::CacheExportResponse>(input);
  decodeAs<vz::HostErrorBody>(input);
  vz::deployRequest req;
  (void)vz::json::decode(input, req, vz::json::Mode::strict);
}

void runtimeEnvTarget(const std::string& input) {
  static const char* kNames[] = {"VELKAR_RUNTIME_IMAGE_NAME", "VELKAR_RUNTIME_IMAGE_URL", "VELKAR_RUNTIME_IMAGE_SIZE",
                                 "VELKAR_RUNTIME_IMAGE_SHA256", "VELKAR_RUNTIME_IMAGE_ID", "VELKAR_DISABLE_RUNTIME_CACHE"};
  for (const char* n : kNames) ::unsetenv(n);
  std::istringstream lines(input);
  std::string line;
  int i = 0;
  while (std::getline(lines, line) && i < 6) {
    // Line i sets the i-th override; NUL cannot be in the environment.
    line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
    ::setenv(kNames[i++], line.c_str(), 1);
  }
  vz::RuntimeImageDescriptor image = vz::runtimeImageDescriptor();
  (void)vz::validateRuntimeImageDescriptor(image);
  (void)vz::runtimeCacheReleasesForImage(image);
  (void)vz::runtimeCacheReleasesForSettings(image, 8, 1048576);
  (void)vz::expectedRuntimeCacheArtifacts(image, 8, 262144);
}

void textJSONTarget(const std::string& input) {
  std::string text = vz::publicServiceText(input);
  std::string encoded = vz::json::encode(text);
  auto back = nlohmann::json::parse(encoded, nullptr, false);
  if (!back.is_string() || back.get<std::string>() != vz::sanitizeUTF8(text)) std::abort();
}

const std::map<std::string, Target>& targets() {
  static const std::map<std::string, Target> t = {
      {"api", apiTarget},
      {"record_file", recordFileTarget},
      {"host_answers", hostAnswersTarget},
      {"runtime_env", runtimeEnvTarget},
      {"text_json", textJSONTarget},
  };
  return t;
}

std::string readAll(std::istream& in) {
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !targets().contains(argv[1])) {
    std::fprintf(stderr, "usage: vz_fuzz TARGET [FILE...]\ntargets:");
    for (const auto& [name, t] : targets()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const Target& target = targets().at(argv[1]);
  if (argc == 2) {
    target(readAll(std::cin));
    return 0;
  }
  int runs = 0;
  for (int i = 2; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    target(readAll(f));
    ++runs;
  }
  std::printf("%s: %d inputs, no crash\n", argv[1], runs);
  return 0;
}
