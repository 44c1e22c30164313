/*
 * Feeds pieces of event-stream text to a ServerEventParser and compares the events that come out
 * with a table of expected ones. parse() starts each case with a fresh parser, so nothing half
 * read passes from one row to the next, and it takes out the finished events after each piece
 * before feeding another.
 */
#include "base/server_events.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vz {
namespace {

struct Seen {
  std::string type, id, data;
  bool operator==(const Seen&) const = default;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Seen;
// without it a failed comparison would print raw bytes.
void PrintTo(const Seen& s, std::ostream* os) { *os << "{" << s.type << " | " << s.id << " | " << s.data << "}"; }

// Every whole event of the pieces, fed one after the other.
std::vector<Seen> parse(const std::vector<std::string>& pieces) {
  ServerEventParser parser;
  std::vector<Seen> seen;
  for (const auto& piece : pieces) {
    // A piece can finish no event, one or several, hence the inner loop. In "split anywhere" the
    // first four pieces yield nothing, and the newline that opens the fifth ends the first event.
    parser.feed(piece);
    while (auto e = parser.next()) seen.push_back({e->type, e->id, e->data});
  }
  return seen;
}

TEST(ServerEventParser, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<Seen> want;
  };
  const std::vector<Case> cases = {
      {"one event", {"event: record\nid: 7\ndata: {\"id\":\"a\"}\n\n"}, {{"record", "7", "{\"id\":\"a\"}"}}},
      {"no space after the colon", {"event:deleted\nid:2\ndata:x\n\n"}, {{"deleted", "2", "x"}}},
      {"only one space is dropped", {"data:  x\n\n"}, {{"message", "", " x"}}},
      {"data without a type is a message", {"data: x\n\n"}, {{"message", "", "x"}}},
      {"data lines joined by newlines", {"data: a\ndata: b\ndata: c\n\n"}, {{"message", "", "a\nb\nc"}}},
      {"keep-alive comment skipped", {": keep-alive\n\nevent: record\ndata: 1\n\n"}, {{"record", "", "1"}}},
      {"id alone is no event", {"id: 3\n\n"}, {}},
      {"unknown fields ignored", {"retry: 10\nevent: record\neventually: no\ndata: 1\n\n"}, {{"record", "", "1"}}},
      {"unfinished event waits", {"event: record\ndata: 1\n"}, {}},
      {"split anywhere",
       {"eve", "nt: rec", "ord\nid: 1\nda", "ta: {}\n", "\nevent: deleted\n", "data: {}\n\n"},
       {{"record", "1", "{}"}, {"deleted", "", "{}"}}},
      {"two events in one piece", {"event: a\ndata: 1\n\nevent: b\ndata: 2\n\n"}, {{"a", "", "1"}, {"b", "", "2"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.pieces), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vz
