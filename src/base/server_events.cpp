/*
 * Buffers the bytes of a stream and cuts them into events at blank lines. Each call of next()
 * takes whole blocks off the front of the buffer until one yields an event, so a caller feeds
 * bytes and then calls next() until it returns nothing.
 */
#include "base/server_events.h"

namespace vz {

namespace {

// The value of a "name: value" line when the line holds that field.
std::optional<std::string_view> field(std::string_view line, std::string_view name) {
  // The colon must follow the name at once, so "database: x" is not read as "data".
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  std::string_view value = line.substr(name.size() + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  return value;
}

}  // namespace

std::optional<ServerEvent> ServerEventParser::next() {
  for (;;) {
    const std::size_t end = buf_.find("\n\n");
    // An unfinished block stays in buf_ for the next feed().
    if (end == std::string::npos) return std::nullopt;
    // A copy, because the line views below point into it after the erase has shifted buf_.
    const std::string block = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    ServerEvent e;
    bool any = false;
    std::string_view rest = block;
    // The last line of a block has no "\n" of its own, so the loop runs once more after the final
    // newline.
    for (bool more = true; more;) {
      const std::size_t nl = rest.find('\n');
      more = nl != std::string_view::npos;
      const std::string_view line = rest.substr(0, nl);
      if (more) rest.remove_prefix(nl + 1);
      if (auto v = field(line, "event")) {
        e.type = std::string(*v);
        any = true;
      } else if (auto v = field(line, "data")) {
        if (!e.data.empty()) e.data.push_back('\n');
        e.data.append(*v);
        any = true;
      } else if (auto v = field(line, "id")) {
        e.id = std::string(*v);
      }
    }
    if (any) return e;
  }
}

}  // namespace vz
