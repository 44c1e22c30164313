/*
 * Turns the command line into a FlagOutcome. parseFlags starts from a copy of the defaults and
 * overwrites it flag by flag, so a flag beats the environment and the last of a repeated flag
 * wins. The first mistake or help flag ends the parse at once. usageText describes the same three
 * flags with the defaults it is given.
 */
#include "server/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "base/env.h"

namespace vz {

namespace {

// An integer flag: an optional sign, then decimal digits, or hexadecimal
// digits after 0x, octal after 0o or a leading 0, binary after 0b.
bool parseFlagInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The prefix picks the base, and the size checks want at least one character after it: "0x1F90"
  // and "017620" both give 8080, a lone "0" stays decimal, and "08" fails because 8 is no octal
  // digit.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops at the first character it cannot use, so the end pointer must be checked too:
  // "8080x" would otherwise pass as 8080. A number too large for 64 bits is reported through ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return false;
  out = neg ? -v : v;
  return true;
}

}  // namespace

Config configDefaultsFromEnvironment() {
  Config c;
  c.port = envInt("VELKAR_ZAX_PORT", 8080);
  c.backendURL = getenvString("OBRIN_BACKEND_URL");
  c.dataDir = getenvString("FNC_AGENT_DATA_DIR");
  return c;
}

FlagOutcome parseFlags(std::span<const std::string> args, const Config& defaults) {
  FlagOutcome out;
  out.config = defaults;
  auto fail = [&](std::string msg) {
    out.kind = FlagOutcome::Kind::error;
    out.error = std::move(msg);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags as well.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-data-dir=a=b" gives "a=b". "-data-dir=" gives an empty value
    // that still counts as given: it replaces the default, and the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "port" && name != "backend-url" && name != "data-dir") {
      if (name == "help" || name == "h") {
        out.kind = FlagOutcome::Kind::help;
        return out;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like: "-data-dir -port" sets the directory to
      // "-port".
      value = args[++i];
    }
    if (name == "port") {
      std::int64_t port = 0;
      if (!parseFlagInt(*value, port)) {
        return fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
      }
      out.config.port = port;
    } else if (name == "backend-url") {
      out.config.backendURL = std::string(*value);
    } else {
      out.config.dataDir = std::string(*value);
    }
  }
  return out;
}

std::string usageText(const std::string& program, const Config& defaults) {
  std::string s = fmt::format("Usage of {}:\n", program);
  // An empty defaultText leaves out the "(default ...)" part; the calls below pass one for an
  // empty string and for port 0.
  auto entry = [&](std::string_view name, std::string_view type, std::string_view help, std::string defaultText) {
    s += fmt::format("  -{} {}\n    \t{}", name, type, help);
    if (!defaultText.empty()) s += fmt::format(" (default {})", defaultText);
    s += "\n";
  };
  entry("backend-url", "string", "Obrin 主项目桥接地址",
        defaults.backendURL.empty() ? "" : fmt::format("\"{}\"", defaults.backendURL));
  entry("data-dir", "string", "部署记录保存目录", defaults.dataDir.empty() ? "" : fmt::format("\"{}\"", defaults.dataDir));
  entry("port", "int", "HTTP 端口", defaults.port == 0 ? "" : std::to_string(defaults.port));
  return s;
}

}  // namespace vz
