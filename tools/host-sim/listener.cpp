/*
 * Turns each request the HTTP server parses into a WireRequest, runs the one handler on it and
 * maps the WireReply back onto the server's response, orders to cut the connection included.
 * start() builds and binds the server, then leaves serving to a thread of its own; stop() undoes
 * this and also runs from the destructor. After a failed bind or a stop() http_ is null, which is
 * how stop() knows there is nothing to end.
 */
#include "listener.h"

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "http/http_server.h"

namespace vz::hostsim {

namespace {

constexpr std::size_t kMaxBody = std::size_t{256} << 20;


WireRequest toWire(Request& req) {
  WireRequest w;
  w.method = req.method;
  w.target = req.target;
  // The split is at the first "?", so "/a?b?c" gives the path "/a" and the query "b?c"; a target
  // without one leaves rawQuery empty.
  if (auto q = w.target.find('?'); q != std::string::npos) {
    w.rawPath = w.target.substr(0, q);
    w.rawQuery = w.target.substr(q + 1);
  } else {
    w.rawPath = w.target;
  }
  w.headers = req.headers.fields();
  w.gone = req.ctx.token();
  if (req.hasBody) {
    for (std::string piece; !(piece = req.body(kMaxBody)).empty();) w.body += piece;
  }
  return w;
}

void fromWire(WireReply reply, Response& res) {
  res.status = reply.status;
  res.headers.set("Server", "velkar-host-sim");
  if (!reply.contentType.empty()) res.headers.set("Content-Type", reply.contentType);
  res.body = std::move(reply.body);
  switch (reply.kind) {
    case WireReply::Kind::drop: res.cut = Response::Cut::withoutAnswer; break;
    case WireReply::Kind::dropMidBody: res.cut = Response::Cut::midBody; break;
    case WireReply::Kind::answer: break;
  }
}

}  // namespace

std::string WireRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

std::string decodePath(std::string_view raw) { return decodeRequestPath(raw); }

Listener::Listener(Handler handler) : handler_(std::move(handler)) {}

Listener::~Listener() { stop(); }

int Listener::start(const std::string& host, int port, std::string* error) {
  HttpServer::Options options;
  options.bodyLimit = kMaxBody;
  options.rejectLargerBodies = true;
  http_ = std::make_unique<HttpServer>(
      [this](Request& req, Response& res) {
        WireReply reply;
        try {
          reply = handler_(toWire(req));
        } catch (const std::exception&) {
          // A fault of the simulator itself: say so instead of ending the
          // process.
          reply = WireReply{};
          reply.status = 500;
          reply.body = "{\"detail\":\"host simulator failure\"}";
        }
        fromWire(std::move(reply), res);
      },
      options);
  auto bound = http_->bind(host, port);
  if (!bound) {
    if (error != nullptr) *error = bound.error().text();
    http_.reset();
    return -1;
  }
  serveThread_ = std::thread([http = http_.get()] { (void)http->serve(); });
  return *bound;
}

void Listener::stop() {
  if (!http_) return;
  http_->stop();
  // The thread serves through a raw pointer to the server, so it must be joined before reset()
  // destroys the object.
  if (serveThread_.joinable()) serveThread_.join();
  http_.reset();
}

}  // namespace vz::hostsim
