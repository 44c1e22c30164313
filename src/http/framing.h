// The listener's framing rules (RFC 9112), as functions of the bytes and
// fields of a request: no socket and no parser here. The listener asks them
// what to make of a head before any of its body is read, and answers a
// refused head with refusal() and a close.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vz::framing {

// The longest request line (and request target), and the longest head.
constexpr std::size_t kMaxRequestLine = 8 * 1024;
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

// What the bytes read so far make of a request head.
enum class HeadScan {
  incomplete,      // read on
  complete,        // the head ends in them: parse it
  uriTooLong,      // the request line is past kMaxRequestLine: 414
  headerTooLarge,  // past kMaxHeaderBlock without an end: 431
};
// buffered: the bytes of the head read so far (and whatever follows it).
// searched: how many of them an earlier call has already searched for the
// head's end (0 at first), so that a head read a byte at a time is not
// searched from its start each time.
HeadScan scanHead(std::string_view buffered, std::size_t searched);

// A parsed request head.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  // The fields as sent, in order.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  // The parser reads the body as chunked: Transfer-Encoding has exactly one
  // "chunked", written last in a valid list.
  bool chunked = false;
};

// The status a head is refused with, or 0 when it is served:
//   414  a target longer than kMaxRequestLine;
//   405  CONNECT: no tunnel is ever opened;
//   400  both Transfer-Encoding and Content-Length; a Transfer-Encoding
//        whose final coding is not "chunked" or that applies it twice; an
//        HTTP/1.1 request without Host; more than one Host field, or one
//        that is no uri-host [":" port];
//   501  a Transfer-Encoding with codings before a final "chunked".
int headStatus(const RequestHead& head);

// The whole answer that refuses a request with status (400, 405, 413, 414,
// 431 or 501): "HTTP/1.1", a plain-text body naming the status, and
// "Connection: close"; a 405 carries Allow.
std::string refusal(int status);

// The target's path (still percent-encoded) and query (after "?", empty
// when there is none). A target in absolute form ("http://a/b") has the
// path after its authority, "/" when there is none.
struct TargetParts {
  std::string_view path;
  std::string_view rawQuery;
};
TargetParts splitTarget(std::string_view target);

// Whether a request with this Expect field waits for "100 Continue" before
// it sends its body (HTTP/1.1 on only).
bool expectsContinue(unsigned version, std::string_view expect);

// Whether an answer with this status carries no body (1xx, 204, 304).
bool bodylessStatus(int status);

// Whether a header field of an answer is the listener's own framing
// (Content-Length, Transfer-Encoding, Connection), never a handler's.
bool framingField(std::string_view name);

}  // namespace vz::framing
