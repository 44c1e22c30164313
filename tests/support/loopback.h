// Test support: an in-process service on a loopback port, and raw socket
// exchanges for requests that well-behaved clients would never send.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "http/http_server.h"

namespace vz::testing {

// Serves handler on 127.0.0.1 with an ephemeral port until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler, HttpServer::Options options = {});
  ~LoopbackServer();
  int port() const { return port_; }
  std::string url(std::string_view path = "") const;
  HttpServer& http() { return *http_; }
  // Stops the server and waits for serve() to return.
  void stop();

 private:
  std::unique_ptr<HttpServer> http_;
  std::thread thread_;
  int port_ = 0;
};

// Sends raw bytes to 127.0.0.1:port and reads one answer: until its head and
// announced body have arrived, the peer closes, or timeoutMs passes without
// data. Returns what was read.
std::string rawExchange(int port, const std::string& bytes, int timeoutMs = 5000);

// One client connection for exchanges that span several requests.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  bool send(const std::string& bytes);
  // Reads one answer as rawExchange does; "" when the peer closed first.
  std::string readAnswer(int timeoutMs = 5000);
  // Reads until the peer closes or timeoutMs passes without data. Returns
  // what was read after the answers already taken; *closed tells whether
  // the peer closed.
  std::string readToEnd(bool* closed, int timeoutMs = 5000);
  // Ends the connection with a reset instead of an orderly close.
  void reset();

 private:
  int fd_;
  std::string pending_;
};

// Opens a connection, sends bytes, and closes at once without reading.
void sendAndDrop(int port, const std::string& bytes);

// A whole file's bytes ("" when it cannot be read), and a file written
// with exactly text.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A temporary directory removed (with its contents) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A knob of a long test: the variable as a positive decimal integer, else
// fallback.
std::int64_t envInt(const char* name, std::int64_t fallback);

// Sets an environment variable for a scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr: unset
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

}  // namespace vz::testing
