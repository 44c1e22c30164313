// A scriptable stand-in for the Host on a loopback port, for the wire-level
// tests of the Host client: it records each request and answers from a
// handler the test sets.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/conventions.h"
#include "support/loopback.h"

namespace vz::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string rawQuery;
  Headers headers;
  std::string body;
};

class FakeHost {
 public:
  using Answer = std::function<void(const SeenRequest&, Response&)>;

  FakeHost()
      : server_([this](Request& req, Response& res) {
          SeenRequest seen{req.method, req.path, req.rawQuery, req.headers, readLimitedBody(req, 16 << 20).data};
          Answer answer;
          {
            MutexLock lk(mu_);
            seen_.push_back(seen);
            answer = answer_;
          }
          if (answer) {
            answer(seen, res);
          } else {
            res.status = 404;
          }
        }) {}

  void answer(Answer a) {
    MutexLock lk(mu_);
    answer_ = std::move(a);
  }
  // Answers every request with this status and body.
  void answerWith(int status, std::string body, std::string contentType = "application/json") {
    answer([status, body, contentType](const SeenRequest&, Response& res) {
      res.status = status;
      res.body = body;
      if (!body.empty()) res.headers.set("Content-Type", contentType);
    });
  }
  std::vector<SeenRequest> seen() const {
    MutexLock lk(mu_);
    return seen_;
  }
  std::string baseURL() const { return server_.url(); }
  int port() const { return server_.port(); }

 private:
  mutable Mutex mu_;
  std::vector<SeenRequest> seen_ GUARDED_BY(mu_);
  Answer answer_ GUARDED_BY(mu_);
  LoopbackServer server_;
};

}  // namespace vz::testing
