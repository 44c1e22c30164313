/*
 * Gives tests a real HTTP server on a loopback port and plain sockets to talk to it, along with
 * temporary directories and scoped environment variables. The server runs on its own thread from
 * construction until stop(), which joins that thread. The raw clients send bytes unchanged and
 * find the end of an answer from its Content-Length. RawConnection keeps surplus bytes in
 * pending_, so its read calls depend on the ones before them.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace vz::testing {

LoopbackServer::LoopbackServer(Handler handler, HttpServer::Options options)
    : http_(std::make_unique<HttpServer>(std::move(handler), std::move(options))) {
  // Binding to port 0 happens before the thread starts, so a failure throws with no thread to
  // join, and port_ is known when the constructor returns.
  auto port = http_->bind("127.0.0.1", 0);
  if (!port) throw std::runtime_error("bind: " + port.error().text());
  port_ = *port;
  thread_ = std::thread([this] { (void)http_->serve(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  http_->stop();
  // The destructor calls stop() again after an explicit stop, and a thread can be joined just
  // once.
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

namespace {

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once text holds one whole answer: its head and a body of the length
// it announced (answers here always carry Content-Length).
bool responseComplete(const std::string& text) {
  // With the blank line at offset 60 and an announced length of 5, the answer is complete at 60 +
  // 4 + 5 = 69 bytes.
  auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t length = 0;
  auto pos = text.find("Content-Length: ");
  // The name must stand before the blank line, so the same words in a body do not count. The 16
  // skips "Content-Length: ", and without that header the body is taken as empty.
  if (pos != std::string::npos && pos < end) length = std::stoul(text.substr(pos + 16));
  return text.size() >= end + 4 + length;
}

}  // namespace

std::string rawExchange(int port, const std::string& bytes, int timeoutMs) {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send() may accept just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send still goes on to read, since the peer may have answered before it closed.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[8192];
  while (!responseComplete(out)) {
    pollfd p{fd, POLLIN, 0};
    // The timeout starts afresh with each poll, so it limits silence and not the whole exchange.
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

RawConnection::RawConnection(int port) : fd_(connectLoopback(port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::string RawConnection::readAnswer(int timeoutMs) {
  char buf[8192];
  // An earlier read may have brought in the next answer already, in which case the socket is not
  // touched.
  while (fd_ >= 0 && !responseComplete(pending_)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  // On a timeout or close the partial text is handed over and pending_ is emptied.
  if (!responseComplete(pending_)) return std::exchange(pending_, {});
  auto end = pending_.find("\r\n\r\n");
  std::size_t length = 0;
  auto pos = pending_.find("Content-Length: ");
  if (pos != std::string::npos && pos < end) length = std::stoul(pending_.substr(pos + 16));
  // Just the first answer is cut off. If two answers of 69 bytes arrived together, one is returned
  // and the other 69 bytes wait for the next call.
  std::string answer = pending_.substr(0, end + 4 + length);
  pending_.erase(0, answer.size());
  return answer;
}

std::string RawConnection::readToEnd(bool* closed, int timeoutMs) {
  *closed = false;
  char buf[8192];
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A receive error such as a reset counts as closed too, while a timeout leaves *closed false.
    if (n <= 0) {
      *closed = true;
      break;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return std::exchange(pending_, {});
}

void RawConnection::reset() {
  if (fd_ < 0) return;
  // Lingering with a time of zero makes close() send a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // The destructor then does not close the descriptor again, and later sends and reads skip the
  // socket.
  fd_ = -1;
}

void sendAndDrop(int port, const std::string& bytes) {
  int fd = connectLoopback(port);
  if (fd < 0) return;
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::close(fd);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vz-test-XXXXXX").string();
  // mkdtemp() replaces the X's in place, so the path is copied afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::int64_t envInt(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  const long long n = std::strtoll(v, nullptr, 10);
  // strtoll() stops at the first character that is not a digit: "12x" gives 12, while "abc" gives
  // 0 and so the fallback.
  return n > 0 ? n : fallback;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // The old value is copied because changing the environment may invalidate the pointer from
  // getenv().
  if (had_) old_ = old;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // had_ separates a variable that was empty, which is set to empty again, from one that did not
  // exist.
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace vz::testing
