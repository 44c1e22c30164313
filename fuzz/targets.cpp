// The fuzz targets (see targets.h for the drivers). Each one:
//
//   api               a request to the service: "METHOD PATH\n" then the
//                     body, through the whole route table (path cleaning,
//                     record path parsing, the strict decoders); the Host is
//                     unreachable
//   record_file       the record file loader with its repairs: a file that
//                     does not load is left as it was and the error names it
//   record_roundtrip  load, repair and rewrite: what loaded and was written
//                     back loads again to the same records, and writing
//                     those gives the same file
//   host_answers      the lenient decoders of every Host answer
//   runtime_env       the runtime metadata validation, its environment
//                     overrides given one per line (NAME=value)
//   text_json         publicServiceText and the JSON encoder: encoding never
//                     throws and its output always parses back to the text
//   json_roundtrip    the JSON writer and reader: appendQuoted writes what a
//                     one-character-at-a-time quoting writes, and its output
//                     parses back to the text with invalid UTF-8 replaced;
//                     a literal is taken as written (writtenQuotedEnd) only
//                     when it reads and writes back to itself;
//                     a value the lenient reader takes is written, read back
//                     whole and written again to the same text
//   http_listener     raw bytes on one connection to the HTTP listener, in
//                     memory: the first byte sets the size of the reads, the
//                     rest is what the client sends. What the listener
//                     answers is a run of whole HTTP/1.x answers, and it is
//                     the same however the bytes are split into reads
#include "targets.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "artifacts/runtime_cache.h"
#include "artifacts/runtime_image.h"
#include "product/product.h"
#include "base/json.h"
#include "base/strings.h"
#include "catalog/deploy_request.h"
#include "host/host_messages.h"
#include "http/http_server.h"
#include "records/record_store.h"
#include "server/server.h"
#include "server/service_config.h"

namespace vz::fuzz {

namespace {

// A broken property: says which and stops, so that the input is kept.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

// A private folder for the files the targets write, in memory when the
// machine has /dev/shm (the record file is forced to disk on every write),
// removed when the process exits. Its name is plain memory, alive for the
// exit handler after the static objects are gone.
char scratchName[64];

std::string scratchDir() {
  static const bool made = [] {
    std::snprintf(scratchName, sizeof scratchName, "%s/vz-fuzz-XXXXXX",
                  std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
    if (::mkdtemp(scratchName) == nullptr) fail("cannot make a scratch folder");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchName, ec);
    });
    return true;
  }();
  (void)made;
  return scratchName;
}

void writeWhole(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) fail("cannot write the scratch file");
}

std::string readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void apiTarget(std::string_view input) {
  static std::unique_ptr<Server> server = [] {
    ::setenv("FENNIC_USER_ID", "", 1);
    auto s = Server::create({.backendURL = "http://127.0.0.1:9", .dataDir = scratchDir() + "/api"});
    if (!s) fail("the server does not start");
    return std::move(*s);
  }();
  static Handler handler = server->handler();
  std::size_t nl = input.find('\n');
  std::string_view head = input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  std::size_t sp = head.find(' ');
  Request req;
  req.method = std::string(head.substr(0, sp));
  std::string_view target = sp == std::string_view::npos ? std::string_view("/") : head.substr(sp + 1);
  std::size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  req.headers.add("X-QX-User-ID", "fuzz-user");
  std::size_t offset = 0;
  req.hasBody = !body.empty();
  req.body = [&](std::size_t max) {
    std::string part(body.substr(std::min(offset, body.size()), max));
    offset += part.size();
    return part;
  };
  Response res;
  handler(req, res);
  if (res.status < 100 || res.status > 599) fail("an answer's status is not an HTTP status");
  if (res.headers.get("Content-Type").starts_with("application/json") &&
      nlohmann::json::parse(res.body, nullptr, false).is_discarded()) {
    fail("a JSON answer does not parse");
  }
}

std::string recordPath() { return scratchDir() + "/deployments.json"; }

void recordFileTarget(std::string_view input) {
  // Read an element at a time or as one value, a text gives the same
  // records, or the same error.
  {
    auto got = readRecordText(input, "deployments.json");
    auto want = readRecordTextAtOnce(input, "deployments.json");
    if (got.has_value() != want.has_value()) fail("the element-wise read and the one-value read disagree");
    if (want) {
      auto stored = [](const std::vector<DeploymentRecord>& records) {
        json::Writer w(true);
        w.beginArray();
        for (const auto& r : records) writeStoredRecord(w, r);
        w.endArray();
        return w.take();
      };
      if (stored(*got) != stored(*want)) fail("the element-wise read gives other records than the one-value read");
    } else if (got.error().text() != want.error().text()) {
      fail("the element-wise read gives another error than the one-value read");
    }
  }
  const std::string path = recordPath();
  writeWhole(path, input);
  RecordStore store(path, systemClock());
  if (auto st = store.load(); !st) {
    // A file that does not load stays as it was, and the error names it.
    if (readWhole(path) != input) fail("a file that failed to load was changed");
    if (st.error().text().find(path) == std::string::npos) fail("a load error does not name the file");
    return;
  }
  // What loaded writes back and loads again.
  if (!store.rewrite()) {
    fail("a loaded table does not write back");
  }
  RecordStore again(path, systemClock());
  if (!again.load()) fail("a written file does not load");
}

std::string encodeTables(const RecordStore& store) {
  return store.encode();
}

void recordRoundtripTarget(std::string_view input) {
  const std::string path = recordPath();
  writeWhole(path, input);
  RecordStore first(path, systemClock());
  if (!first.load()) return;
  // Load and repair, then write back everything.
  if (!first.rewrite()) {
    fail("a loaded table does not write back");
  }
  const std::string written = readWhole(path);
  if (written != encodeTables(first)) fail("the file differs from the encoded table");
  // What was written loads again to the same records, with nothing left to
  // repair, and writing those gives the same file.
  RecordStore second(path, systemClock());
  if (!second.load()) fail("a written file does not load");
  if (encodeTables(second) != encodeTables(first)) fail("a written file loads to other records");
  if (!second.rewrite()) {
    fail("a reloaded table does not write back");
  }
  if (readWhole(path) != written) fail("writing the reloaded table changed the file");
}

// Binds the parsed answer to T as the Host client's lenient decoding does
// (json::decode is parseFirst, then this).
template <class T>
void decodeAs(const json::Value& answer) {
  T value;
  (void)json::readValue(answer, value, json::Mode::lenient, json::Path{});
  // Whatever was decoded encodes to JSON that parses.
  if (nlohmann::json::parse(json::encode(value), nullptr, false).is_discarded()) {
    fail("a decoded Host answer encodes to text that does not parse");
  }
}

void hostAnswersTarget(std::string_view input) {
  // One parse, then every answer type reads the same value.
  auto parsed = json::parseFirst(input);
  if (!parsed) return;
  const json::Value& answer = **parsed;
  decodeAs<HostCapabilities>(answer);
  decodeAs<std::vector<HostDevice>>(answer);
  decodeAs<HostProcessStatus>(answer);
  decodeAs<HostDeviceResources>(answer);
  decodeAs<HostServiceResourceUsage>(answer);
  decodeAs<HostServiceDeployStatus>(answer);
  decodeAs<HealthResponse>(answer);
  decodeAs<ImageStatusResponse>(answer);
  decodeAs<ImageLoadResponse>(answer);
  decodeAs<ArtifactPrepareResponse>(answer);
  decodeAs<RuntimeCacheLookupResponse>(answer);
  decodeAs<CacheRestoreResponse>(answer);
  decodeAs<CacheExportResponse>(answer);
  decodeAs<HostErrorBody>(answer);
  deployRequest req;
  (void)json::readValue(answer, req, json::Mode::strict, json::Path{});
}

void runtimeEnvTarget(std::string_view input) {
  static const char* kNames[] = {"VELKAR_RUNTIME_IMAGE_NAME", "VELKAR_RUNTIME_IMAGE_URL", "VELKAR_RUNTIME_IMAGE_SIZE",
                                 "VELKAR_RUNTIME_IMAGE_SHA256", "VELKAR_RUNTIME_IMAGE_ID", "VELKAR_DISABLE_RUNTIME_CACHE"};
  // Line i is the value of the i-th setting; a setting without its line is
  // unset. The configuration reader reads them as the service does.
  Environment env;
  std::istringstream lines{std::string(input)};
  std::string line;
  for (const char* name : kNames) {
    if (!std::getline(lines, line)) break;
    env.emplace(name, line);
  }
  const RuntimeSettings runtime = readServiceConfig("velkar-zax", {}, env).config.runtime;
  const RuntimeImageDescriptor& image = runtime.image;
  (void)validateRuntimeImageDescriptor(image);
  // Checks the releases against the image too (runtimeCacheReleasesForImage).
  (void)runtimeCacheReleasesForSettings(image, 8, 1048576, runtime.cachesDisabled);
  (void)expectedRuntimeCacheArtifacts(image, 8, 262144);
}

void textJSONTarget(std::string_view input) {
  std::string text = publicServiceText(input);
  std::string encoded = json::encode(text);
  auto back = nlohmann::json::parse(encoded, nullptr, false);
  if (!back.is_string() || back.get<std::string>() != sanitizeUTF8(text)) {
    fail("encoded text does not parse back to the text");
  }
}

// appendQuoted's escaping one character at a time, on the one UTF-8
// decoder (utf8SequenceAt).
std::string quotedOneByOne(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8SequenceAt(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n' || cp == '\r' || cp == '\t') {
      out += cp == '\n' ? "\\n" : cp == '\r' ? "\\r" : "\\t";
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

void jsonRoundtripTarget(std::string_view input) {
  std::string quoted = "x";
  json::appendQuoted(quoted, input);
  if (std::string_view(quoted).substr(1) != quotedOneByOne(input)) fail("appendQuoted differs from one at a time");
  auto text = json::parseWhole(std::string_view(quoted).substr(1));
  if (!text || !(*text)->is_string() || (*text)->get<std::string>() != sanitizeUTF8(input)) {
    fail("quoted text does not read back to the text");
  }
  if (json::unquote(std::string_view(quoted).substr(1)) != sanitizeUTF8(input)) fail("unquote does not read back the text");
  // What the writer wrote for valid UTF-8 is taken as written, and so is
  // the input between quotes only when it reads and writes back to itself.
  if (validUTF8(input) && json::writtenQuotedEnd(quoted, 1) != quoted.size()) {
    fail("a written literal is not taken as written");
  }
  {
    const std::string literal = "\"" + std::string(input) + "\"";
    const std::size_t end = json::writtenQuotedEnd(literal, 0);
    if (end != std::string_view::npos) {
      const std::string_view taken = std::string_view(literal).substr(0, end);
      auto read = json::parseWhole(taken);
      if (!read || !(*read)->is_string()) fail("a literal taken as written does not parse");
      std::string again;
      json::appendQuoted(again, (*read)->get<std::string>());
      if (again != taken) fail("a literal taken as written writes back to other bytes");
    }
  }
  // A log entry keeps its text and gives back its message, and a log of
  // such entries writes what writing each entry's members writes.
  {
    RecordLog log;
    std::vector<DeploymentLog> entries;
    for (std::size_t at = 0; at <= input.size(); at += 97) {
      DeploymentLog e{Time::fromUnix(1'765'000'000 + static_cast<std::int64_t>(at), static_cast<std::int32_t>(at)),
                      std::string(input.substr(at, 97))};
      log.push_back(e);
      entries.push_back(std::move(e));
    }
    std::vector<DeploymentLog> readBack = entries;
    for (auto& e : readBack) e.Message = sanitizeUTF8(e.Message);
    if (std::vector<DeploymentLog>(log.begin(), log.end()) != readBack) fail("a log entry does not read back");
    if (!entries.empty() && !log.newestMessageIs(entries.back().Message)) fail("the newest message is not itself");
    for (bool indented : {false, true}) {
      json::Writer a(indented), b(indented);
      log.write(a);
      b.beginArray();
      for (const auto& e : entries) b.beginObject().key("timestamp").time(e.Timestamp).member("message", e.Message).endObject();
      b.endArray();
      if (a.text() != b.text()) fail("a log writes other bytes than its entries");
    }
  }
  auto first = json::parseFirst(input, json::Mode::lenient);
  if (!first) return;
  json::Writer w;
  w.value(**first);
  const std::string once = w.take();
  auto again = json::parseWhole(once, json::Mode::lenient);
  if (!again) fail("written value does not read back");
  json::Writer w2;
  w2.value(**again);
  if (w2.text() != once) fail("written value reads back to a different text");
}

// The handler behind the listener: reads the whole body it is given and
// answers what it saw, so that any difference in framing shows in the
// answers. Its answers name the request's method, since the answer to a
// HEAD carries its Content-Length but no body.
void echoHandler(Request& req, Response& res) {
  std::size_t bodyBytes = 0;
  if (req.hasBody) {
    for (std::string part = req.body(4096); !part.empty(); part = req.body(4096)) bodyBytes += part.size();
  }
  res.status = 200;
  res.headers.set("Content-Type", "text/plain");
  res.headers.set("X-Echo-Method", req.method);
  res.body = req.method + " " + req.target + " " + std::to_string(bodyBytes) + "\n";
}

// True when out is nothing but whole HTTP/1.x answers: each a status line
// with a three-digit status, a head ending in an empty line, and exactly
// Content-Length bytes of body (none for the echo of a HEAD request).
bool wholeAnswers(std::string_view out) {
  while (!out.empty()) {
    if (out.size() < 12 || !(out.starts_with("HTTP/1.1 ") || out.starts_with("HTTP/1.0 "))) return false;
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      if (out[i] < '0' || out[i] > '9') return false;
      status = status * 10 + (out[i] - '0');
    }
    if (status < 100) return false;
    std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view head = out.substr(0, end + 2);
    std::size_t length = 0;
    if (std::size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
      for (std::size_t i = at + 18; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
        length = length * 10 + static_cast<std::size_t>(head[i] - '0');
      }
    } else if (status >= 200 && status != 204 && status != 304) {
      return false;
    }
    if (head.find("\r\nX-Echo-Method: HEAD\r\n") != std::string_view::npos) length = 0;
    out.remove_prefix(end + 4);
    if (out.size() < length) return false;
    out.remove_prefix(length);
  }
  return true;
}

void httpListenerTarget(std::string_view input) {
  if (input.empty()) return;
  // Reads of 1 to 16 bytes, or of a power of two up to 1 KiB: the small
  // ones cross every boundary of the head, the large ones keep runs fast.
  const unsigned selector = static_cast<unsigned char>(input[0]);
  const std::size_t readSize = selector < 128 ? selector % 16 + 1 : std::size_t{1} << (selector % 11);
  input.remove_prefix(1);
  HttpServer::Options options;
  options.bodyLimit = 4096;  // small enough for a fuzzer to cross
  const std::string split = HttpServer::serveInMemory(echoHandler, options, input, readSize);
  if (!wholeAnswers(split)) {
    std::fprintf(stderr, "answers:\n%s\n", split.c_str());
    fail("the listener wrote something other than whole answers");
  }
  const std::string whole = HttpServer::serveInMemory(echoHandler, options, input, input.size() + 1);
  if (split != whole) {
    std::fprintf(stderr, "in reads of %zu:\n%s\nin one read:\n%s\n", readSize, split.c_str(), whole.c_str());
    fail("the answers depend on how the request bytes were split into reads");
  }
}

// The targets, one line each: name, function, dictionary.
constexpr Target kTargets[] = {
    {"api", apiTarget, "api.dict"},
    {"record_file", recordFileTarget, "record.dict"},
    {"record_roundtrip", recordRoundtripTarget, "record.dict"},
    {"host_answers", hostAnswersTarget, "host.dict"},
    {"runtime_env", runtimeEnvTarget, "runtime_env.dict"},
    {"text_json", textJSONTarget, "json.dict"},
    {"json_roundtrip", jsonRoundtripTarget, "json.dict"},
    {"http_listener", httpListenerTarget, "http.dict"},
};

}  // namespace

std::span<const Target> targets() { return kTargets; }

const Target* findTarget(std::string_view name) {
  for (const Target& t : kTargets) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

}  // namespace vz::fuzz
