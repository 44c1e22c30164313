/*
 * Accepts loopback connections on one background thread, sends each the bytes its handler returns
 * and closes it. The constructor binds, listens and learns the port before it starts the thread,
 * so clients may connect once it returns. Connections are served one after another, so a slow
 * handler holds up the next.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vz::testing {

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The port stays 0, so the kernel picks a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
    throw std::runtime_error("raw server: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void RawServer::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Waking every 20 ms lets the loop see stop_ when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) continue;
    // Read the request head (and whatever body came with it).
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 2000) <= 0) break;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // Counted before the handler runs, so connections() includes the one being answered.
    std::string out = handler_(count_.fetch_add(1), head);
    std::size_t sent = 0;
    while (sent < out.size()) {
      // With MSG_NOSIGNAL a client that hung up ends this loop instead of raising SIGPIPE.
      ssize_t n = ::send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(conn);
  }
}

}  // namespace vz::testing
