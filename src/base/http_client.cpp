#include "base/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "base/http_status.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread_annotations.h"

namespace vz {

namespace {

// Idle transfer handles kept per client; more are closed when returned.
constexpr std::size_t kMaxIdle = 16;

void globalInit() {
  // curl_global_init is not thread-safe itself; the static makes it run once.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }


// RFC 9110 tchar: the characters of a method or a header name.
bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// A field value may hold anything but CR, LF and NUL (they would split or cut
// the request).
bool isFieldValue(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// "GET" -> "Get", as the operation is named in error texts.
std::string methodOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  op[0] = asciiUpper(op[0]);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = asciiLower(op[i]);
  return op;
}

// The reason phrase added to a status line that came without one: the
// standard phrase, but for 413, whose older name the client keeps, and 414
// and 431, whose status lines the client leaves bare.
std::string_view addedReason(long code) {
  switch (code) {
    case 413: return "Request Entity Too Large";
    case 414:
    case 431: return {};
    default: return code < 0 || code > 999 ? std::string_view{} : reasonPhrase(static_cast<int>(code));
  }
}

// One transfer handle: an easy handle driven by a multi handle of its own. The
// multi handle owns the connection cache, so the pair stays together.
struct Transfer {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The easy handle is never attached while the transfer sits in a pool.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  bool valid() const { return multi != nullptr && easy != nullptr; }
};

// What the libcurl callbacks of one exchange write to.
struct Exchange {
  HttpResponse resp;
  const std::function<bool(std::string_view)>* onBody = nullptr;
  long code = 0;  // the status of the answer whose head was read last
  std::size_t maxBody = 0;
  bool headerEnded = false;  // the blank line after the last header block was seen
  const char* errbuf = nullptr;  // libcurl's error buffer of the exchange
  int requestsStarted = 0;
  bool resendRefused = false;
  bool failedBeforeResend = false;  // libcurl had given a reason before it tried to resend
};

// Called by libcurl when a request is about to go out on a connection, new
// or reused. When a reused connection closes (or resets) before any byte of
// an answer, libcurl sends the same request again on a fresh connection by
// itself; refusing that second start keeps one exchange one request on the
// wire, whatever the method.
int onRequestStart(void* user, char* /*primaryIP*/, char* /*localIP*/, int /*primaryPort*/, int /*localPort*/) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->requestsStarted++ == 0) return CURL_PREREQFUNC_OK;
  ex->resendRefused = true;
  // libcurl keeps the first reason it gives in the buffer.
  ex->failedBeforeResend = ex->errbuf[0] != '\0';
  return CURL_PREREQFUNC_ABORT;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx the final one follows): only the
    // last one's headers count.
    ex->resp.headers.clear();
    ex->headerEnded = false;
    std::string_view rest;
    if (auto sp = line.find(' '); sp != std::string_view::npos) rest = line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    rest = trimOptionalSpace(rest);
    ex->resp.statusLine.assign(rest);
    ex->code = 0;
    for (char c : rest.substr(0, rest.find(' '))) {
      if (c < '0' || c > '9' || ex->code > 999) {
        ex->code = 0;
        break;
      }
      ex->code = ex->code * 10 + (c - '0');
    }
    if (rest.find(' ') == std::string_view::npos && !rest.empty()) {
      // No reason phrase (HTTP/2 never sends one): add the standard text.
      long code = 0;
      for (char c : rest) {
        if (c < '0' || c > '9') {
          code = -1;
          break;
        }
        code = code * 10 + (c - '0');
      }
      if (auto reason = addedReason(code); !reason.empty()) {
        ex->resp.statusLine.append(" ").append(reason);
      }
    }
    return len;
  }
  if (ex->headerEnded) return len;  // trailers
  if (line.empty()) {
    ex->headerEnded = true;
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->resp.headers.empty()) {
    // An obsolete folded continuation of the previous value.
    auto more = trimOptionalSpace(line);
    auto& value = ex->resp.headers.back().second;
    if (!more.empty()) {
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  ex->resp.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trimOptionalSpace(line.substr(colon + 1))));
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (ex->onBody != nullptr && ex->code >= 200 && ex->code <= 299) {
    if ((*ex->onBody)(std::string_view(data, len))) return len;
    ex->resp.truncated = true;
    return 0;  // a short count ends the transfer
  }
  std::string& body = ex->resp.body;
  const std::size_t room = ex->maxBody - body.size();
  if (len <= room) {
    body.append(data, len);
    return len;
  }
  // More than the caller wants: keep what fits and make libcurl stop reading
  // (a short count ends the transfer with CURLE_WRITE_ERROR).
  body.append(data, room);
  ex->resp.truncated = true;
  return room;
}

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

struct HttpClient::Impl {
  Mutex mu;
  std::vector<std::unique_ptr<Transfer>> idle GUARDED_BY(mu);  // most recently used last

  std::unique_ptr<Transfer> take() EXCLUDES(mu) {
    {
      MutexLock lk(mu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    auto t = std::make_unique<Transfer>();
    if (!t->valid()) return nullptr;
    return t;
  }

  void give(std::unique_ptr<Transfer> t) EXCLUDES(mu) {
    // Drops every option (and with it every pointer into the finished
    // exchange); live connections stay in the multi handle's cache.
    curl_easy_reset(t->easy);
    {
      MutexLock lk(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(std::move(t));
        return;
      }
    }
    // Enough idle handles already: this one is closed here, outside the lock.
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), impl_(std::make_unique<Impl>()) {
  globalInit();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req,
                                      std::size_t maxBody) {
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  const std::string prefix = methodOp(method) + " \"" + req.url + "\"";
  auto contextError = [&] {
    return std::unexpected(Error::wrap(prefix, ctx.err().value_or(Error::canceled())));
  };

  if (ctx.done()) return contextError();

  if (!isToken(method)) {
    return std::unexpected(Error(prefix + ": invalid method \"" + method + "\"", Code::invalid));
  }
  bool haveExpect = false;
  bool haveContentType = false;
  HeaderList headers;
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) {
      return std::unexpected(
          Error(prefix + ": invalid header field name \"" + name + "\"", Code::invalid));
    }
    if (!isFieldValue(value)) {
      return std::unexpected(
          Error(prefix + ": invalid header field value for \"" + name + "\"", Code::invalid));
    }
    if (equalFoldASCII(name, "Expect")) haveExpect = true;
    if (equalFoldASCII(name, "Content-Type")) haveContentType = true;
    // "Name:" would remove libcurl's own header of that name; "Name;" sends
    // the header with an empty value.
    if (!headers.add(trimOptionalSpace(value).empty() ? name + ";" : name + ": " + value)) {
      return std::unexpected(Error(prefix + ": out of memory", Code::transport));
    }
  }

  const bool sendBody = !req.body.empty() || method == "POST" || method == "PUT" ||
                        method == "PATCH";
  // No "Expect: 100-continue" round trip, and no form content type that the
  // caller did not ask for.
  if (!haveExpect && !headers.add("Expect:")) {
    return std::unexpected(Error(prefix + ": out of memory", Code::transport));
  }
  if (sendBody && !haveContentType && !headers.add("Content-Type:")) {
    return std::unexpected(Error(prefix + ": out of memory", Code::transport));
  }

  std::unique_ptr<Transfer> t = impl_->take();
  if (!t) return std::unexpected(Error(prefix + ": cannot create a transfer handle", Code::transport));
  CURL* easy = t->easy;
  CURLM* multi = t->multi;

  Exchange ex;
  ex.maxBody = maxBody;
  if (req.onBody) ex.onBody = &req.onBody;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  ex.errbuf = errbuf;

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  // The path goes out as built: libcurl would otherwise remove "." and ".."
  // segments, and a job ID ".." would poll its parent path.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &onRequestStart);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &ex);
  if (const auto limit = req.timeout.value_or(timeout_); limit.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  }
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (sendBody) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    impl_->give(std::move(t));
    return std::unexpected(Error(prefix + ": " + curl_multi_strerror(mc), Code::transport));
  }

  std::optional<Error> failure;
  bool stopped = false;
  CURLcode result = CURLE_OK;
  {
    std::atomic<bool> stopFlag{false};
    // Runs on the cancelling thread: only a flag and a wakeup, which libcurl
    // allows from any thread. Its destructor waits for a running call, so the
    // multi handle outlives every wakeup.
    std::stop_callback onStop(ctx.token(), [&stopFlag, multi] {
      stopFlag.store(true, std::memory_order_release);
      curl_multi_wakeup(multi);
    });
    for (;;) {
      if (stopFlag.load(std::memory_order_acquire)) {
        stopped = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        failure = Error(prefix + ": " + curl_multi_strerror(mc), Code::transport);
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
        }
        break;
      }
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        failure = Error(prefix + ": " + curl_multi_strerror(mc), Code::transport);
        break;
      }
    }
  }
  // Detaching a transfer that has not finished closes its connection, so the
  // handle is safe to reuse whatever happened.
  curl_multi_remove_handle(multi, easy);

  if (stopped) {
    impl_->give(std::move(t));
    return contextError();
  }
  if (failure) return std::unexpected(*failure);  // the multi handle is suspect: t is closed
  if (result == CURLE_WRITE_ERROR && ex.resp.truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (ex.resendRefused && !ex.failedBeforeResend) {
      // The connection closed without an answer: say so in libcurl's words
      // for a fresh connection, not that the resend was refused.
      reason = "Empty reply from server";
    }
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    impl_->give(std::move(t));
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return std::unexpected(Error(prefix + ": " + reason + " (Client.Timeout exceeded)", Code::timeout));
    }
    return std::unexpected(Error(prefix + ": " + reason, Code::transport));
  }

  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  impl_->give(std::move(t));
  if (!ex.headerEnded) {
    // libcurl takes a connection closed in the middle of the header block as
    // the end of the answer; it is a broken one.
    return std::unexpected(Error(prefix + ": unexpected EOF in the response headers", Code::transport));
  }
  ex.resp.status = code;
  if (ex.resp.statusLine.empty()) {
    ex.resp.statusLine = std::to_string(code);
    if (auto reason = addedReason(code); !reason.empty()) ex.resp.statusLine.append(" ").append(reason);
  }
  return std::move(ex.resp);
}

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

template <class Keep>
std::string escape(std::string_view s, bool spaceAsPlus, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string pathEscape(std::string_view s) {
  // A path segment may also carry : @ & = + $ as they are; / ; , ? are left
  // for giving meaning to segments and are escaped.
  return escape(s, false, [](unsigned char c) {
    return isUnreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$';
  });
}

std::string queryEscape(std::string_view s) {
  return escape(s, true, [](unsigned char c) { return isUnreserved(c); });
}

}  // namespace vz
