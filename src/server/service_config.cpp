/*
 * Turns command-line arguments and an environment map into one ConfigOutcome. readServiceConfig
 * fills the port, the backend address and the data directory from the environment, renders the
 * usage text from them, and only then lets parseFlags overwrite them, so flags win while the usage
 * still shows the environment's defaults. A help request or a bad flag returns at once, leaving
 * the later settings at their built-in values. Unusable numbers fall back silently, whereas an
 * unknown word for the recovery switch is an error. Apart from processEnvironment, the functions
 * work on their parameters alone, so a caller can supply its own map.
 */
#include "server/service_config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <optional>

#include "base/strings.h"

namespace vz {

namespace {

// The variable's value, "" when unset.
std::string lookup(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// The variable trimmed, or fallback when it is unset or blank.
std::string trimmedOr(const Environment& env, std::string_view name, std::string_view fallback) {
  // The copy needs a name because v views its characters until the return; a view into lookup's
  // temporary would dangle.
  const std::string value = lookup(env, name);
  std::string_view v = trimSpace(value);
  return std::string(v.empty() ? fallback : v);
}

// A positive integer: a decimal integer read from the start of the value
// (leading blanks skipped, a sign accepted, reading stops at the first
// character that cannot belong to the number). Empty, unreadable, zero or
// negative gives fallback.
std::int64_t positiveIntOr(std::string_view s, std::int64_t fallback) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  // The sign is taken by hand because from_chars does not accept a plus. " +90x" gives 90, while
  // "-5" parses and is then turned into the fallback.
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 64 bits also ends here and gives the fallback; it is not clamped.
  if (ec != std::errc() || p == s.data()) return fallback;
  if (neg || v <= 0) return fallback;
  return v;
}

// An integer flag value: an optional sign, then decimal digits, or
// hexadecimal after 0x, octal after 0o or a leading 0, binary after 0b
// (prefixes in either case). Nothing may follow the digits.
bool parseFlagInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The prefix picks the base: "0x1F" is 31, "0o17" is 15, "010" is 8 and "08" fails, since 8 is
  // no octal digit. A lone "0" has nothing after it and stays decimal.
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
  // A bare sign or trailing text such as "80a" fails here, and out is left untouched.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return false;
  out = neg ? -v : v;
  return true;
}

std::string usageText(std::string_view program, const ServiceConfig& defaults) {
  std::string s = fmt::format("Usage of {}:\n", program);
  // The default arrives already formatted, so strings show in quotes and the port bare; an empty
  // text drops the "(default ...)" part.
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

// Applies the flags to out.config; sets out.kind and out.error when they
// ask for help or do not parse.
void parseFlags(std::span<const std::string> args, ConfigOutcome& out) {
  // Returns nothing, so "return fail(...)" records the error and leaves parseFlags in one
  // statement. Flags applied before the bad one stay in out.config.
  auto fail = [&](std::string msg) {
    out.kind = ConfigOutcome::Kind::badFlag;
    out.error = std::move(msg);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" counts as an ordinary argument, and the first of those ends the flags; whatever
    // follows it is not looked at.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string_view> value;
    // Only the first '=' splits, so a URL value may contain more of them. "-port=" has an empty
    // value rather than none: the next argument is not consumed and the port fails to parse.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "port" && name != "backend-url" && name != "data-dir") {
      if (name == "help" || name == "h") {
        out.kind = ConfigOutcome::Kind::help;
        return;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    // The next argument is taken whatever it looks like: "-data-dir -port" sets the directory to
    // "-port". Advancing i keeps it from being read again as a flag.
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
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
}

// Stricter than positiveIntOr, as the whole trimmed text must be the number: " 15 " gives 15 s but
// "15s" the fallback. Zero is kept, because it is a setting of its own.
std::chrono::seconds servingIntervalOr(std::string_view text, std::chrono::seconds fallback) {
  const std::string_view v = trimSpace(text);
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || seconds < 0) return fallback;
  return std::chrono::seconds(seconds);
}

}  // namespace

Environment processEnvironment() {
  Environment env;
  // The array ends with a null entry, and the pointer itself can be null once the environment has
  // been cleared.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // The first definition of a name is the one the C library's lookup finds.
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

ConfigOutcome readServiceConfig(std::string_view program, std::span<const std::string> args, const Environment& env) {
  ConfigOutcome out;
  ServiceConfig& c = out.config;
  // The temporary string lives until the end of this statement, long enough for the view passed to
  // the parser.
  c.port = positiveIntOr(lookup(env, "VELKAR_ZAX_PORT"), c.port);
  c.backendURL = lookup(env, "OBRIN_BACKEND_URL");
  // Kept apart because parseFlags may overwrite c.dataDir with a blank value, after which this one
  // is restored.
  const std::string envDataDir = lookup(env, "FNC_AGENT_DATA_DIR");
  c.dataDir = envDataDir;
  out.usage = usageText(program, c);
  parseFlags(args, out);
  if (out.kind != ConfigOutcome::Kind::run) return out;
  // A blank -data-dir falls back on the environment's directory.
  if (isBlank(c.dataDir)) c.dataDir = envDataDir;

  c.userID = std::string(trimSpace(lookup(env, "FENNIC_USER_ID")));
  c.apiKey = trimmedOr(env, "VELKAR_ZAX_API_KEY", c.apiKey);
  c.fallbackDomain = trimmedOr(env, "VELKAR_ZAX_FALLBACK_DOMAIN", c.fallbackDomain);
  c.runtime.image = runtimeImageDescriptor({.Name = lookup(env, "VELKAR_RUNTIME_IMAGE_NAME"),
                                             .URL = lookup(env, "VELKAR_RUNTIME_IMAGE_URL"),
                                             .Size = lookup(env, "VELKAR_RUNTIME_IMAGE_SIZE"),
                                             .SHA256 = lookup(env, "VELKAR_RUNTIME_IMAGE_SHA256"),
                                             .ImageID = lookup(env, "VELKAR_RUNTIME_IMAGE_ID")});
  c.runtime.cachesDisabled = trimSpace(lookup(env, "VELKAR_DISABLE_RUNTIME_CACHE")) == "1";
  c.servingInterval = servingIntervalOr(lookup(env, "VELKAR_ZAX_SERVING_CHECK_SECONDS"), c.servingInterval);
  // The comparison is case-sensitive: " on " is accepted, "ON" is not. The error quotes the
  // untrimmed text so that the user sees exactly what was set.
  const std::string recover = lookup(env, "VELKAR_ZAX_AUTO_RECOVER");
  if (std::string_view v = trimSpace(recover); v == "on") {
    c.autoRecover = true;
  } else if (!v.empty() && v != "off") {
    out.kind = ConfigOutcome::Kind::badSetting;
    out.error = fmt::format("VELKAR_ZAX_AUTO_RECOVER must be \"on\" or \"off\", not \"{}\"", recover);
  }
  return out;
}

}  // namespace vz
