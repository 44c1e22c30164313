// Reading a text/event-stream (server-sent events) as its bytes arrive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vz {

// One event of a stream.
struct ServerEvent {
  std::string type = "message";  // the "event" field
  std::string id;                // the "id" field
  std::string data;              // the "data" lines, joined by "\n"
};

// Splits a stream into events. An event is a block of "name: value" lines
// ended by a blank line ("\n\n"); one space after the colon is dropped.
// A block with neither an "event" nor a "data" line (a comment such as
// ": keep-alive") is skipped. Other lines are ignored.
class ServerEventParser {
 public:
  // Appends bytes as they arrive; they may end anywhere, even inside a line.
  void feed(std::string_view bytes) { buf_.append(bytes); }

  // The next whole event fed so far, or nothing until more bytes complete one.
  std::optional<ServerEvent> next();

 private:
  std::string buf_;
};

}  // namespace vz
