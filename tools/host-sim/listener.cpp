#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <cstring>

namespace vz::hostsim {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = std::size_t{256} << 20;

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool containsTokenFold(std::string_view list, std::string_view token) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalFold(item, token)) return true;
    pos = comma + 1;
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what the peer sent next. False once the peer closed, the socket
// was shut down, or reading failed.
bool fill(int fd, std::string& in) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

enum class Chunked { complete, more, malformed };

// Decodes a chunked body at the start of data. On complete, *out holds the
// body and *consumed the bytes it took, trailers included.
Chunked decodeChunked(std::string_view data, std::string* out, std::size_t* consumed) {
  std::string body;
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) return data.size() - pos > 1024 ? Chunked::malformed : Chunked::more;
    std::string_view line = data.substr(pos, eol - pos);
    if (auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    std::size_t size = 0;
    if (line.empty()) return Chunked::malformed;
    for (char c : line) {
      if (c == ' ' || c == '\t') continue;
      int v = hexValue(c);
      if (v < 0 || size > (kMaxBody >> 4)) return Chunked::malformed;
      size = size * 16 + static_cast<std::size_t>(v);
    }
    pos = eol + 2;
    if (size == 0) {
      // Trailer fields, then an empty line.
      for (;;) {
        std::size_t end = data.find("\r\n", pos);
        if (end == std::string_view::npos) return Chunked::more;
        bool empty = end == pos;
        pos = end + 2;
        if (empty) break;
      }
      *out = std::move(body);
      *consumed = pos;
      return Chunked::complete;
    }
    if (body.size() + size > kMaxBody) return Chunked::malformed;
    if (data.size() < pos + size + 2) return Chunked::more;
    body.append(data.substr(pos, size));
    if (data.substr(pos + size, 2) != "\r\n") return Chunked::malformed;
    pos += size + 2;
  }
}

std::string head(int status, std::string_view contentType, std::size_t length, bool close) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
  h += "Server: velkar-host-sim\r\n";
  bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodyless) {
    if (!contentType.empty()) h += "Content-Type: " + std::string(contentType) + "\r\n";
    h += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (close) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

void sendError(int fd, int status, std::string_view text) {
  std::string body = "{\"detail\":\"" + std::string(text) + "\"}";
  (void)sendAll(fd, head(status, "application/json", body.size(), true) + body);
}

}  // namespace

std::string WireRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::string decodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hexValue(raw[i + 1]);
      int lo = hexValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

Listener::Listener(Handler handler) : handler_(std::move(handler)) {}

Listener::~Listener() { stop(); }

int Listener::start(const std::string& host, int port, std::string* error) {
  auto fail = [&](std::string what) {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    return -1;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    return fail("invalid listen address " + host);
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail("socket");
  int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(listenFd_, SOMAXCONN) != 0) return fail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) return fail("eventfd");
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return ntohs(addr.sin_port);
}

void Listener::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
  // No connection can be added now. Wake every thread blocked on its socket;
  // a connection thread clears its fd under mu_ before closing it, so no
  // reused descriptor number is touched here.
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // Only the connection threads still run, and they touch nothing but their
  // own entry's fields under mu_; the list itself is ours alone.
  for (auto& c : conns_) {
    if (c.thread.joinable()) c.thread.join();
  }
  conns_.clear();
}

void Listener::reapFinishedLocked(std::vector<std::thread>& out) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->finished) {
      out.push_back(std::move(it->thread));
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Listener::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: give the connections in progress a moment.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::vector<std::thread> finished;
    {
      std::lock_guard lk(mu_);
      reapFinishedLocked(finished);
      if (stopping_) {
        ::close(fd);
      } else {
        Conn& c = conns_.emplace_back();
        c.fd = fd;
        try {
          c.thread = std::thread([this, conn = &c, fd] { serveConnection(conn, fd); });
        } catch (const std::system_error&) {
          ::close(fd);
          conns_.pop_back();
        }
      }
    }
    for (auto& t : finished) t.join();
  }
}

void Listener::serveConnection(Conn* conn, int fd) {
  std::string in;
  while (serveOne(fd, in)) {
  }
  std::lock_guard lk(mu_);
  ::close(fd);
  conn->fd = -1;
  conn->finished = true;
}

bool Listener::serveOne(int fd, std::string& in) {
  // The head.
  std::size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHead) {
      sendError(fd, 431, "request head too large");
      return false;
    }
    if (!fill(fd, in)) return false;
  }
  WireRequest req;
  std::string_view headText(in.data(), headEnd);
  std::size_t lineEnd = headText.find("\r\n");
  std::string_view requestLine = headText.substr(0, lineEnd);
  std::size_t sp1 = requestLine.find(' ');
  std::size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    sendError(fd, 400, "malformed request line");
    return false;
  }
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string version(requestLine.substr(sp2 + 1));
  if (auto q = req.target.find('?'); q != std::string::npos) {
    req.rawPath = req.target.substr(0, q);
    req.rawQuery = req.target.substr(q + 1);
  } else {
    req.rawPath = req.target;
  }
  std::size_t pos = lineEnd == std::string_view::npos ? headText.size() : lineEnd + 2;
  while (pos < headText.size()) {
    std::size_t eol = headText.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = headText.size();
    std::string_view line = headText.substr(pos, eol - pos);
    pos = eol + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  in.erase(0, headEnd + 4);

  std::string connection = req.header("Connection");
  bool close = version == "HTTP/1.0" ? !containsTokenFold(connection, "keep-alive")
                                     : containsTokenFold(connection, "close");

  // The body.
  bool chunked = containsTokenFold(req.header("Transfer-Encoding"), "chunked");
  std::string contentLength = req.header("Content-Length");
  std::size_t length = 0;
  if (!chunked && !contentLength.empty()) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(contentLength.c_str(), &end, 10);
    if (errno != 0 || end == contentLength.c_str() || *end != '\0' || contentLength[0] == '-') {
      sendError(fd, 400, "invalid Content-Length");
      return false;
    }
    if (v > kMaxBody) {
      sendError(fd, 413, "request body too large");
      return false;
    }
    length = static_cast<std::size_t>(v);
  }
  if ((chunked || length > 0) && in.empty() && containsTokenFold(req.header("Expect"), "100-continue")) {
    if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  if (chunked) {
    for (;;) {
      std::size_t consumed = 0;
      Chunked r = decodeChunked(in, &req.body, &consumed);
      if (r == Chunked::complete) {
        in.erase(0, consumed);
        break;
      }
      if (r == Chunked::malformed) {
        sendError(fd, 400, "malformed chunked body");
        return false;
      }
      if (!fill(fd, in)) return false;
    }
  } else {
    while (in.size() < length) {
      if (!fill(fd, in)) return false;
    }
    req.body = in.substr(0, length);
    in.erase(0, length);
  }

  WireReply reply;
  try {
    reply = handler_(req);
  } catch (const std::exception& e) {
    // A fault of the simulator itself: say so instead of ending the process.
    reply = WireReply{};
    reply.status = 500;
    reply.body = "{\"detail\":\"host simulator failure\"}";
  }
  switch (reply.kind) {
    case WireReply::Kind::drop:
      return false;
    case WireReply::Kind::dropMidBody: {
      std::string out = head(reply.status, reply.contentType, reply.body.size(), false);
      out += reply.body.substr(0, reply.body.size() / 2);
      (void)sendAll(fd, out);
      return false;
    }
    case WireReply::Kind::answer:
      break;
  }
  std::string out = head(reply.status, reply.contentType, reply.body.size(), close);
  bool bodyless = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
  if (req.method != "HEAD" && !bodyless) out += reply.body;
  return sendAll(fd, out) && !close;
}

}  // namespace vz::hostsim
