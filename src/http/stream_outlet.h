// The producer's side of a streamed answer, for the listener's sessions
// (http_session.cpp).
#pragma once

#include <boost/asio/post.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/http.h"

namespace vz {

// The producer's side of a streamed body (BodyStream). It reaches its
// connection only through this state, whose link the connection cuts when
// it closes, so a producer may hold it after the connection and the
// listener are gone.
//
// What may wait behind the piece being written (or next to be): a client
// that does not take what it is sent is let go past it. A piece that finds
// nothing waiting behind that one is taken whatever its size, so a client
// that reads gets every piece of a stream that writes one large piece at a
// time; one that stops reading is let go by the stream's write limit.
constexpr std::size_t kStreamQueueLimit = std::size_t{1} << 20;

// S is the session: it offers executor(), and on its I/O thread closeNow(),
// queuePiece(piece) and endStream().
template <class S>
class Outlet : public BodyStream {
 public:
  Outlet(std::weak_ptr<S> session, Context done, CancelFunc end)
      : session_(std::move(session)), done_(std::move(done)), end_(std::move(end)) {}

  bool write(std::string piece) override {
    MutexLock lk(mu_);
    if (!linked_ || done_.done()) return false;
    std::size_t behind = unsent_.empty() ? 0 : unsentBytes_ - unsent_.front();
    if (behind > 0 && behind + piece.size() > kStreamQueueLimit) {
      post([](S& s) { s.closeNow(); });
      unlinkHeld();
      return false;
    }
    unsent_.push_back(piece.size());
    unsentBytes_ += piece.size();
    post([piece = std::move(piece)](S& s) mutable { s.queuePiece(std::move(piece)); });
    return true;
  }

  void close() override {
    MutexLock lk(mu_);
    if (!linked_) return;
    post([](S& s) { s.endStream(); });
  }

  const Context& done() const override { return done_; }

  // The connection's side, on the I/O thread: the oldest piece has gone out.
  void sent() {
    MutexLock lk(mu_);
    if (unsent_.empty()) return;
    unsentBytes_ -= unsent_.front();
    unsent_.pop_front();
  }
  void unlink() {
    MutexLock lk(mu_);
    unlinkHeld();
  }

 private:
  void unlinkHeld() REQUIRES(mu_) {
    linked_ = false;
    end_();
  }
  // Runs fn on the connection, on its I/O thread, if it is still there.
  template <class F>
  void post(F fn) REQUIRES(mu_) {
    auto s = session_.lock();
    if (!s) return;
    boost::asio::post(s->executor(), [weak = session_, fn = std::move(fn)]() mutable {
      if (auto s = weak.lock()) fn(*s);
    });
  }

  Mutex mu_;
  const std::weak_ptr<S> session_;
  const Context done_;
  const CancelFunc end_;
  bool linked_ GUARDED_BY(mu_) = true;
  // The sizes of the pieces given to write() that have not gone out, oldest
  // first, and their sum.
  std::deque<std::size_t> unsent_ GUARDED_BY(mu_);
  std::size_t unsentBytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace vz
