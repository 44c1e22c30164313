/*
 * Checks the functions that settle how an HTTP/1 message is delimited, mostly through tables of
 * inputs and expected results. On the request side they look for the end of the head in raw bytes,
 * judge the parsed head and turn a refused status into the bytes to send. Smaller helpers split
 * the target, recognise a wish for 100-continue, and tell which statuses have no body and which
 * fields belong to the framing. The tests share no state, and each result depends on the arguments
 * alone, so a case can be added by adding a row.
 */
#include "http/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vz::framing {
namespace {

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

TEST(Framing, ScanHeadFindsTheEndAndTheLimits) {
  // The 5 and 9 are the lengths of "GET /" and " HTTP/1.1", so the line is exactly kMaxRequestLine
  // long without its line end. One more letter puts it over the limit.
  const std::string line8k = "GET /" + std::string(kMaxRequestLine - 5 - 9, 'a') + " HTTP/1.1";  // 8 KiB
  const std::string manyFields = [] {
    // Each round adds 1007 bytes: 5 for the name, colon and space, 1000 for the value and 2 for
    // the line end. The text ends after a field, so one more CRLF completes the head.
    std::string s = "GET / HTTP/1.1\r\n";
    while (s.size() < kMaxHeaderBlock) s += "X-F: " + std::string(1000, 'v') + "\r\n";
    return s;
  }();
  struct Case {
    std::string name;
    std::string buffered;
    // Bytes already looked at in earlier reads. In the case with 26, only the last of 27 bytes is
    // new while the four-byte end starts at offset 23, so the search must step back three bytes to
    // find it.
    std::size_t searched;
    HeadScan want;
  };
  // A carriage return right after 8 KiB may be the start of the line end, so the answer must wait;
  // any other byte there already proves the line too long. A complete head wins over the size
  // limit for fields.
  const Case cases[] = {
      {"nothing yet", "", 0, HeadScan::incomplete},
      {"fields still coming", "GET / HTTP/1.1\r\nHost: x\r\n", 0, HeadScan::incomplete},
      {"complete", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, HeadScan::complete},
      {"complete, a next request behind", "GET / HTTP/1.1\r\n\r\nGET /", 0, HeadScan::complete},
      {"bare line feeds are no end", "GET / HTTP/1.1\nHost: x\n\n", 0, HeadScan::incomplete},
      // The end's first bytes were searched in an earlier read.
      {"end across two reads", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 26, HeadScan::complete},
      {"request line of 8 KiB", line8k + "\r\n", 0, HeadScan::incomplete},
      {"request line one byte past 8 KiB", line8k + "a\r\n", 0, HeadScan::uriTooLong},
      {"8 KiB and CR, no line feed yet", line8k + "\r", 0, HeadScan::incomplete},
      {"past 8 KiB, no line feed yet", line8k + "aaa", 0, HeadScan::uriTooLong},
      {"64 KiB of fields without an end", manyFields, 0, HeadScan::headerTooLarge},
      // The parser's own limit answers a whole head that long.
      {"64 KiB of fields with an end", manyFields + "\r\n", 0, HeadScan::complete},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanHead(c.buffered, c.searched), c.want) << c.name;
  }
}

TEST(Framing, HeadStatusRefusesInvalidOrAmbiguousFraming) {
  // Here the limit is applied to the target alone: the slash and the letters make exactly
  // kMaxRequestLine bytes, and the next string is one byte longer.
  const std::string target8k = "/" + std::string(kMaxRequestLine - 1, 'a');
  const std::string target8kAndOne = target8k + "a";
  struct Case {
    std::string name;
    std::string_view method;
    std::string_view target;
    // Major and minor version as two digits: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;
    Fields fields;
    // What the parser concluded, handed over beside the fields. "chunked;x=1" with false here
    // gives 400, since the body's end would be unknown.
    bool chunked;
    // The status to refuse with, or 0 when the head is acceptable.
    int want;
  };
  // Some rows pin the order of the checks. CONNECT without Host gives 405, not 400, so the method
  // is judged first. "gzip, chunked" gives 501 alone but 400 beside a length, so the conflict
  // outranks the unsupported coding. Repeated Transfer-Encoding fields count as one list, with
  // blanks around a member ignored.
  const Case cases[] = {
      {"a plain GET", "GET", "/a", 11, {{"Host", "x"}}, false, 0},
      {"a body by length", "POST", "/a", 11, {{"Host", "x"}, {"Content-Length", "4"}}, false, 0},
      {"a chunked body", "POST", "/a", 11, {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, true, 0},
      {"chunked in capitals", "POST", "/a", 11, {{"Host", "x"}, {"transfer-encoding", "Chunked"}}, true, 0},
      {"a target of 8 KiB", "GET", target8k, 11, {{"Host", "x"}}, false, 0},
      {"a target past 8 KiB", "GET", target8kAndOne, 11, {{"Host", "x"}}, false, 414},
      {"CONNECT", "CONNECT", "x:443", 11, {{"Host", "x"}}, false, 405},
      {"CONNECT without Host", "CONNECT", "x:443", 11, {}, false, 405},
      {"methods are case-sensitive", "connect", "/", 11, {{"Host", "x"}}, false, 0},
      // Transfer-Encoding (RFC 9112 section 6.1).
      {"length and chunked", "POST", "/a", 11,
       {{"Host", "x"}, {"Content-Length", "4"}, {"Transfer-Encoding", "chunked"}}, true, 400},
      {"chunked and length", "POST", "/a", 11,
       {{"Host", "x"}, {"transfer-encoding", "chunked"}, {"content-length", "4"}}, true, 400},
      {"a coding before chunked, and a length", "POST", "/a", 11,
       {{"Host", "x"}, {"Transfer-Encoding", "gzip, chunked"}, {"Content-Length", "4"}}, true, 400},
      {"a coding other than chunked", "POST", "/a", 11, {{"Host", "x"}, {"Transfer-Encoding", "gzip"}}, false, 400},
      {"chunked not last", "POST", "/a", 11, {{"Host", "x"}, {"Transfer-Encoding", "chunked, gzip"}}, false, 400},
      {"chunked twice in one field", "POST", "/a", 11, {{"Host", "x"}, {"Transfer-Encoding", "chunked, chunked"}},
       false, 400},
      {"chunked twice in two fields", "POST", "/a", 11,
       {{"Host", "x"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, true, 400},
      {"an empty Transfer-Encoding", "POST", "/a", 11, {{"Host", "x"}, {"Transfer-Encoding", ""}}, false, 400},
      {"a coding before chunked", "POST", "/a", 11, {{"Host", "x"}, {"Transfer-Encoding", "gzip, chunked"}}, true,
       501},
      {"a coding before chunked, across fields", "POST", "/a", 11,
       {{"Host", "x"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", " chunked "}}, true, 501},
      {"chunked the parser does not take", "POST", "/a", 11, {{"Host", "x"}, {"Transfer-Encoding", "chunked;x=1"}},
       false, 400},
      // Host (RFC 9112 section 3.2).
      {"HTTP/1.1 without Host", "GET", "/a", 11, {}, false, 400},
      {"HTTP/1.0 without Host", "GET", "/a", 10, {}, false, 0},
      {"two different Hosts", "GET", "/a", 11, {{"Host", "x"}, {"Host", "y"}}, false, 400},
      {"the same Host twice, names in two cases", "GET", "/a", 11, {{"Host", "x"}, {"HOST", "x"}}, false, 400},
      {"two Hosts in HTTP/1.0", "GET", "/a", 10, {{"Host", "x"}, {"Host", "y"}}, false, 400},
      {"a Host that is no host", "GET", "/a", 11, {{"Host", "x/y z"}}, false, 400},
      {"an IPv6 literal and port", "GET", "/a", 11, {{"Host", "[::1]:8080"}}, false, 0},
      {"an empty Host", "GET", "/a", 11, {{"Host", ""}}, false, 0},
  };
  for (const auto& c : cases) {
    RequestHead head{c.method, c.target, c.version, c.fields, c.chunked};
    EXPECT_EQ(headStatus(head), c.want) << c.name;
  }
}

// Compares whole answers byte for byte, so a change in field order or wording shows up here too.
TEST(Framing, RefusalIsAWholeAnswerThatCloses) {
  // The body repeats the status line's code and reason plus a newline, which the length must
  // include: "400 Bad Request" is 15 characters, so 16. Only 405 has an Allow field.
  const std::pair<int, std::string> cases[] = {
      {400,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 16\r\n\r\n400 Bad Request\n"},
      {405,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Allow: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS\r\nConnection: close\r\n"
       "Content-Length: 23\r\n\r\n405 Method Not Allowed\n"},
      {413,
       "HTTP/1.1 413 Content Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 22\r\n\r\n413 Content Too Large\n"},
      {414,
       "HTTP/1.1 414 URI Too Long\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 17\r\n\r\n414 URI Too Long\n"},
      {431,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 36\r\n\r\n431 Request Header Fields Too Large\n"},
      {501,
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 20\r\n\r\n501 Not Implemented\n"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(refusal(status), want) << status;
}

TEST(Framing, SplitTargetTakesThePathAndQuery) {
  struct Case {
    std::string_view target, path, query;
  };
  // The query starts after the first question mark, and later ones belong to it. Percent escapes
  // stay encoded, so %2F does not become a separator. An absolute target loses its scheme and
  // host, and a missing path becomes a slash. "/a?" and "/a" give the same result.
  const Case cases[] = {
      {"/a/b", "/a/b", ""},
      {"/a/b?x=1&y", "/a/b", "x=1&y"},
      {"/a?", "/a", ""},
      {"/a?x?y", "/a", "x?y"},
      {"/%2Fa?%3F", "/%2Fa", "%3F"},
      {"http://h:80/p?q=1", "/p", "q=1"},
      {"https://h/", "/", ""},
      {"http://h", "/", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    auto parts = splitTarget(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.rawQuery, c.query) << c.target;
  }
}

TEST(Framing, ExpectsContinueOnlyFromHttp11) {
  struct Case {
    unsigned version;
    // The field's value is read as a comma-separated list, compared without regard to case or
    // surrounding blanks. A semicolon separates nothing, so "foo;100-continue" is one unknown
    // member.
    std::string_view expect;
    bool want;
  };
  const Case cases[] = {
      {11, "100-continue", true},   {11, "100-Continue", true}, {11, "foo, 100-continue ", true},
      {10, "100-continue", false},  {11, "", false},            {11, "100-continued", false},
      {11, "foo;100-continue", false},
  };
  // Prints both inputs on failure, because the same text gives different results for versions 10
  // and 11.
  for (const auto& c : cases) EXPECT_EQ(expectsContinue(c.version, c.expect), c.want) << c.version << " " << c.expect;
}

TEST(Framing, AnswerFraming) {
  // Covers both ends of the 1xx range, with 99 and 200 as the neighbours outside it. 205 counts as
  // a status with a body, unlike 204 and 304.
  for (int status : {100, 101, 199, 204, 304}) EXPECT_TRUE(bodylessStatus(status)) << status;
  for (int status : {99, 200, 205, 303, 404, 500}) EXPECT_FALSE(bodylessStatus(status)) << status;
  // Names match in any case but only as a whole: "Connection-X" begins like a framing field and is
  // still not one.
  for (auto name : {"Content-Length", "transfer-encoding", "CONNECTION"}) EXPECT_TRUE(framingField(name)) << name;
  for (auto name : {"Content-Type", "Keep-Alive", "Connection-X", "Retry-After"}) {
    EXPECT_FALSE(framingField(name)) << name;
  }
}

}  // namespace
}  // namespace vz::framing
