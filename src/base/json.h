// The service's JSON conventions.
//
// Encoding (json::Writer, a streaming writer): compact for answers, two-space
// indentation for files ("key": value, each member and element on a line
// of its own, empty containers as {} and []). Members come in the order they are written:
// records write them in declared order; std::map values write their keys in
// ascending byte order. "<", ">", "&" are written as \u003c, \u003e, \u0026;
// U+2028 and U+2029 as \u2028 and \u2029; each invalid UTF-8 byte as \ufffd.
// Encoding never throws.
//
// Decoding: one JSON value is read and whatever follows it is left unread
// (parseWhole: only white space may follow). Invalid UTF-8 and lone surrogate
// escapes ("\ud83d" without its pair) are replaced by U+FFFD in the bytes
// before parsing, never refused. Strict mode (request bodies) refuses a
// member that matches no field; lenient mode (Host answers, the record file)
// ignores it, whatever it holds. In both modes a member matches
// a field by exact name first, then by ASCII case-insensitive name; absent
// members and null values leave the target unchanged; a value of the wrong
// type is an error naming the field, reported once the whole object was read
// (the first such error), unless an unknown member (strict mode) comes first.
// An integer field takes only a number written as an integer, within range.
// A number beyond the range of a double is refused by the strict parser; the
// lenient one keeps it as its text, so that only a field that reads it
// refuses it (a type error naming the field), and a free-form value keeps it.
//
// The parsed tree (json::Value, nlohmann's ordered_json) is only declared
// here. Only the writer, the parser and the binder (json_writer.cpp,
// json_parser.cpp, json_binder.cpp, sharing json_internal.h) include the
// full library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace vz {
class Time;
}  // namespace vz

namespace vz::json {

using Value = nlohmann::ordered_json;

// ==== Encoding ====

class Writer {
 public:
  explicit Writer(bool indented = false) : indented_(indented) {}
  // Writes into storage, emptied first: a caller that writes one text after
  // another hands the last one's string back (take()) to reuse its memory.
  Writer(bool indented, std::string storage) : indented_(indented), out_(std::move(storage)) { out_.clear(); }

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);  // inside an object, before its value
  Writer& string(std::string_view s);
  // An instant as its RFC 3339 text (base/time.h), the same bytes as
  // string(formatRFC3339Nano(t)), written in place: that text never needs
  // an escape.
  Writer& time(const Time& t);
  Writer& integer(std::int64_t n);
  Writer& unsignedInteger(std::uint64_t n);
  Writer& number(double d);  // shortest text that reads back the same; NaN and infinities as null
  Writer& boolean(bool b);
  Writer& null();
  Writer& value(const Value& v);  // a parsed value, written as it is

  // Shorthand for key(name) then write(*this, v).
  template <class T>
  Writer& member(std::string_view name, const T& v);
  // The member only when v is not empty: "", 0, false, an empty list or map.
  template <class T>
  Writer& memberOmitEmpty(std::string_view name, const T& v);

  // A value whose JSON text is already at hand (a text encoded once and
  // kept): fill appends that text to the output as it is. The caller
  // vouches that it is one JSON value laid out as this writer lays values
  // out (a scalar, or compact text in a compact writer). Like every other
  // write, it never throws: a failed allocation loses the text.
  template <class Fill>
  Writer& encoded(Fill&& fill) noexcept {
    try {
      beforeValue();
      fill(out_);
    } catch (...) {
    }
    return *this;
  }
  bool indented() const { return indented_; }
  // How many objects and arrays are open: a value written now is indented
  // by twice as many spaces.
  std::size_t depth() const { return counts_.size(); }

  // Room for a text of about this many bytes in all, for a caller that
  // knows the size to expect (the sum of cached texts, the last answer's
  // size): the text then grows without being copied on the way.
  void reserve(std::size_t bytes);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  // Opens or closes an object or array: bracket is one of "{}[]".
  Writer& open(char bracket);
  Writer& close(char bracket);
  void newline();
  bool indented_;
  std::string out_;
  // One entry per open container: number of items written so far.
  std::vector<std::size_t> counts_;
  bool afterKey_ = false;
};

// Appends s as a JSON string literal (quotes included) with the escaping above.
void appendQuoted(std::string& out, std::string_view s);
// The text of a JSON string literal (quotes included), its escapes decoded:
// unquote of what appendQuoted wrote gives back s, with each invalid UTF-8
// byte as U+FFFD. Meant for literals this writer wrote; an escape that is
// not one (or a lone surrogate) becomes U+FFFD, and a literal without its
// quotes is taken as it is.
std::string unquote(std::string_view literal);
// Where the JSON string literal whose opening quote is text[at] ends (just
// past its closing quote), when it is exactly what appendQuoted writes for
// the text the reader reads it as: valid UTF-8 but U+2028 and U+2029, no
// control character, '<', '>' or '&' as it is, and only the escapes that
// appendQuoted writes (\" \\ \n \r \t; \u00xx in lower case for another
// control character or '<', '>', '&'; \u2028 and \u2029). Such a literal can
// be kept as it is in place of its text written again. npos for any other
// literal, valid JSON or not, and when no closing quote follows.
std::size_t writtenQuotedEnd(std::string_view text, std::size_t at);

// A wire struct described by a member table (Fields, below) is written and
// read by that table; any other struct provides
// void toJSON(json::Writer&, const T&), found by argument-dependent lookup.
template <class T>
struct Fields;  // specialised once per wire struct
template <class T>
concept Described = requires { Fields<T>::list; };
template <Described T>
void writeObject(Writer& w, const T& v);

// write overloads.
inline void write(Writer& w, std::string_view s) { w.string(s); }
inline void write(Writer& w, const std::string& s) { w.string(s); }
inline void write(Writer& w, const char* s) { w.string(s); }
inline void write(Writer& w, bool b) { w.boolean(b); }
inline void write(Writer& w, double d) { w.number(d); }
inline void write(Writer& w, const Value& v) { w.value(v); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void write(Writer& w, T n) {
  if constexpr (std::is_signed_v<T>) {
    w.integer(n);
  } else {
    w.unsignedInteger(n);
  }
}
template <class T>
void write(Writer& w, const std::vector<T>& items) {
  w.beginArray();
  for (const auto& item : items) write(w, item);
  w.endArray();
}
template <class T>
void write(Writer& w, const std::map<std::string, T>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    write(w, v);
  }
  w.endObject();
}
template <class T>
  requires requires(Writer& w, const T& t) { toJSON(w, t); }
void write(Writer& w, const T& t) {
  toJSON(w, t);
}
template <Described T>
void write(Writer& w, const T& t) {
  writeObject(w, t);
}

template <class T>
Writer& Writer::member(std::string_view name, const T& v) {
  key(name);
  write(*this, v);
  return *this;
}

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <class T>
Writer& Writer::memberOmitEmpty(std::string_view name, const T& v) {
  if (!isEmptyValue(v)) member(name, v);
  return *this;
}

// Compact text of one value: encode(x) for anything write() takes.
template <class T>
std::string encode(const T& v) {
  Writer w(false);
  write(w, v);
  return w.take();
}
template <class T>
std::string encodeIndented(const T& v) {
  Writer w(true);
  write(w, v);
  return w.take();
}

// ==== Parsing ====

enum class Mode { strict, lenient };

// Parses the first JSON value of text; the rest of text is not looked at.
// Nesting deeper than 10000 levels is an error. Input that ends before any
// value (empty or white space only) gives Code::not_found with the text
// "unexpected end of JSON input", so that optional bodies can tell it apart;
// every other syntax error has Code::invalid. mode says what becomes of a
// number beyond a double's range (see above).
Result<std::shared_ptr<const Value>> parseFirst(std::string_view text, Mode mode = Mode::strict);
// Like parseFirst, but text must be exactly one JSON value with nothing but
// white space (space, tab, line feed, carriage return) around it: anything
// after the value, a byte order mark or a NUL byte is a Code::invalid error.
Result<std::shared_ptr<const Value>> parseWhole(std::string_view text, Mode mode = Mode::strict);

// The parse events of one value, for a caller that reads that value itself
// instead of having it in the tree (parseWholeDiverting). Each answers
// whether the reader takes the event; a false ends the parse, which then
// fails. Strings and keys come decoded, as the tree would hold them.
class ValueEvents {
 public:
  virtual ~ValueEvents() = default;
  virtual bool null() = 0;
  virtual bool string(std::string_view s) = 0;
  virtual bool other() = 0;  // a number or a boolean
  virtual bool startObject() = 0;
  virtual bool key(std::string_view k) = 0;
  virtual bool endObject() = 0;
  virtual bool startArray() = 0;
  virtual bool endArray() = 0;
};
// parseWhole, except that the value of every member named exactly key of
// the top-level object goes to events, and the tree holds no such member.
Result<std::shared_ptr<const Value>> parseWholeDiverting(std::string_view text, Mode mode, std::string_view key,
                                                        ValueEvents& events);

// A free-form JSON value held by a record (the parameters of a create
// request). Numbers keep the form they were written in: an integer literal
// reads as an integer; a literal with a fraction or exponent, or one beyond
// 64-bit range, is kind `number_text` and only its text is kept (a number
// beyond a double's range, read leniently, keeps the text it was written in).
class Any {
 public:
  enum class Kind { null, boolean, integer, unsigned_integer, number_text, string, array, object };
  Any();  // null
  explicit Any(const Value& v);
  Kind kind() const;
  bool asBool() const;
  std::int64_t asInt() const;             // kind integer
  std::uint64_t asUnsigned() const;       // kind unsigned_integer (above int64's range)
  std::string asText() const;             // kind string: the string; number kinds: the decimal text
  const Value& value() const { return *v_; }

 private:
  std::shared_ptr<const Value> v_;
};
void write(Writer& w, const Any& a);

// ==== Binding parsed values to typed fields ====

// Where a value sits, for error messages: "deployRequest.contextLength".
struct Path {
  std::string text;
  Path child(std::string_view name) const {
    return Path{text.empty() ? std::string(name) : text + "." + std::string(name)};
  }
};

// "json: cannot unmarshal <kind> into field <path> of type <type>"
// (without " into field <path>" at the top level).
Error typeError(const Value& v, const Path& path, std::string_view type);
// "json: unknown field \"<name>\""
Error unknownFieldError(std::string_view name);

bool isNull(const Value& v);
bool isArray(const Value& v);

// readValue overloads: v into out. null leaves out unchanged.
Status readValue(const Value& v, std::string& out, Mode mode, const Path& path);
Status readValue(const Value& v, bool& out, Mode mode, const Path& path);
Status readValue(const Value& v, std::int64_t& out, Mode mode, const Path& path);
Status readValue(const Value& v, int& out, Mode mode, const Path& path);
Status readValue(const Value& v, std::uint64_t& out, Mode mode, const Path& path);
Status readValue(const Value& v, double& out, Mode mode, const Path& path);
Status readValue(const Value& v, Any& out, Mode mode, const Path& path);

// Calls fn for each element of an array (type error when v is not an array).
Status forEachElement(const Value& v, const Path& path, std::string_view type,
                      const std::function<Status(const Value&, const Path&)>& fn);
// Calls fn for each member of an object, in document order.
Status forEachMember(const Value& v, const Path& path, std::string_view type,
                     const std::function<Status(std::string_view, const Value&, const Path&)>& fn);

template <class T>
Status readValue(const Value& v, std::vector<T>& out, Mode mode, const Path& path) {
  if (isNull(v)) return {};
  std::vector<T> items;
  Status firstErr;
  auto st = forEachElement(v, path, "list", [&](const Value& e, const Path& p) -> Status {
    T item{};
    auto s = readValue(e, item, mode, p);
    if (!s && firstErr) firstErr = s;
    items.push_back(std::move(item));
    return {};
  });
  if (!st) return st;
  out = std::move(items);
  return firstErr;
}

template <class T>
Status readValue(const Value& v, std::map<std::string, T>& out, Mode mode, const Path& path) {
  if (isNull(v)) return {};
  Status firstErr;
  auto st = forEachMember(v, path, "map", [&](std::string_view k, const Value& e, const Path& p) -> Status {
    T item{};
    auto s = readValue(e, item, mode, p);
    if (!s && firstErr) firstErr = s;
    out.insert_or_assign(std::string(k), std::move(item));
    return {};
  });
  if (!st) return st;
  return firstErr;
}

// Structs provide, found by argument-dependent lookup:
//   Status fromJSON(const json::Value&, T&, json::Mode, const json::Path&);
// written with ObjectReader.
template <class T>
  requires requires(const Value& v, T& t, Mode m, const Path& p) { fromJSON(v, t, m, p); }
Status readValue(const Value& v, T& out, Mode mode, const Path& path) {
  return fromJSON(v, out, mode, path);
}
// A described struct, by its member table.
template <Described T>
Status readObject(const Value& j, T& v, Mode mode, const Path& path);
template <Described T>
Status readValue(const Value& v, T& out, Mode mode, const Path& path) {
  return readObject(v, out, mode, path);
}

// Reads the members of one JSON object into registered fields:
//
//   ObjectReader r(v, mode, path, "deployRequest");
//   r.field("mode", out.mode).field("contextLength", out.contextLength);
//   return r.finish();
class ObjectReader {
 public:
  ObjectReader(const Value& v, Mode mode, Path path, std::string typeName);

  template <class T>
  ObjectReader& field(std::string_view name, T& out) {
    return fieldWith(name, [&out](const Value& v, Mode m, const Path& p) { return readValue(v, out, m, p); });
  }
  // A member read by a function of the caller's own.
  using ReadFn = std::function<Status(const Value&, Mode, const Path&)>;
  ObjectReader& fieldWith(std::string_view name, ReadFn read) {
    fields_.push_back(Field{std::string(name), std::move(read)});
    return *this;
  }

  // Reads every member in document order. null leaves every field unchanged;
  // any other non-object is a type error naming typeName.
  Status finish();

 private:
  struct Field {
    std::string name;
    ReadFn read;
  };
  const Value& v_;
  Mode mode_;
  Path path_;
  std::string typeName_;
  std::vector<Field> fields_;
};

// One description per wire struct: a table of its members that both the
// writer and the reader follow, so that the two cannot drift apart.
//
//   template <> struct json::Fields<HostDevice> {
//     static constexpr std::string_view typeName = "HostDevice";
//     static constexpr auto list = std::tuple{
//         json::member("serialNumber", &HostDevice::SerialNumber),
//         json::memberOmitEmpty("lastError", &HostDevice::LastError)};
//   };
//
// writeObject writes the members in table order (an omit-when-empty member
// only when it is not empty); readObject reads them as ObjectReader does.
// embed() flattens another described struct's members into this object.
// nullable() holds an std::optional member: written as null when it is
// empty (nullableOmitted: left out), and set only by a value that is not
// null. custom() gives a member a form of its own: write(w, name, v) writes
// the key and value (or nothing), read(value, v, mode, path) reads it.
// writeMembers and readMembers also take a table of the caller's own, for
// an object whose members are not all in one table.
template <class T, class M>
struct MemberOf {
  std::string_view name;
  M T::*member;
  bool omitEmpty;
};
template <class T, class M>
constexpr MemberOf<T, M> member(std::string_view name, M T::*m) {
  return {name, m, false};
}
template <class T, class M>
constexpr MemberOf<T, M> memberOmitEmpty(std::string_view name, M T::*m) {
  return {name, m, true};
}
template <class T, class M>
struct EmbeddedOf {
  M T::*member;
};
template <class T, class M>
constexpr EmbeddedOf<T, M> embed(M T::*m) {
  return {m};
}

template <class T, class M>
struct NullableOf {
  std::string_view name;
  std::optional<M> T::*member;
  bool omitAbsent;
};
template <class T, class M>
constexpr NullableOf<T, M> nullable(std::string_view name, std::optional<M> T::*m) {
  return {name, m, false};
}
template <class T, class M>
constexpr NullableOf<T, M> nullableOmitted(std::string_view name, std::optional<M> T::*m) {
  return {name, m, true};
}
template <class T>
struct CustomOf {
  std::string_view name;
  void (*write)(Writer& w, std::string_view name, const T& v);
  Status (*read)(const Value& j, T& v, Mode mode, const Path& path);
};
template <class T>
constexpr CustomOf<T> custom(std::string_view name, void (*write)(Writer&, std::string_view, const T&),
                             Status (*read)(const Value&, T&, Mode, const Path&)) {
  return {name, write, read};
}

template <class T>
void writeMembers(Writer& w, const T& v);
template <class T>
void readMembers(ObjectReader& r, T& v);

namespace detail_fields {
template <class T, class M>
void write(Writer& w, const T& v, const MemberOf<T, M>& f) {
  if (f.omitEmpty) {
    w.memberOmitEmpty(f.name, v.*f.member);
  } else {
    w.member(f.name, v.*f.member);
  }
}
template <class T, class M>
void write(Writer& w, const T& v, const EmbeddedOf<T, M>& f) {
  writeMembers(w, v.*f.member);
}
template <class T, class M>
void read(ObjectReader& r, T& v, const MemberOf<T, M>& f) {
  r.field(f.name, v.*f.member);
}
template <class T, class M>
void read(ObjectReader& r, T& v, const EmbeddedOf<T, M>& f) {
  readMembers(r, v.*f.member);
}
template <class T, class M>
void write(Writer& w, const T& v, const NullableOf<T, M>& f) {
  const auto& held = v.*f.member;
  if (held) {
    w.member(f.name, *held);
  } else if (!f.omitAbsent) {
    w.key(f.name).null();
  }
}
template <class T, class M>
void read(ObjectReader& r, T& v, const NullableOf<T, M>& f) {
  r.fieldWith(f.name, [&held = v.*f.member](const Value& j, Mode mode, const Path& path) -> Status {
    if (isNull(j)) return {};
    M value{};
    if (auto st = readValue(j, value, mode, path); !st) return st;
    held = std::move(value);
    return {};
  });
}
template <class T>
void write(Writer& w, const T& v, const CustomOf<T>& f) {
  f.write(w, f.name, v);
}
template <class T>
void read(ObjectReader& r, T& v, const CustomOf<T>& f) {
  r.fieldWith(f.name, [&v, read = f.read](const Value& j, Mode mode, const Path& path) { return read(j, v, mode, path); });
}
}  // namespace detail_fields

template <class T, class Table>
void writeMembers(Writer& w, const T& v, const Table& table) {
  std::apply([&](const auto&... f) { (detail_fields::write(w, v, f), ...); }, table);
}
template <class T, class Table>
void readMembers(ObjectReader& r, T& v, const Table& table) {
  std::apply([&](const auto&... f) { (detail_fields::read(r, v, f), ...); }, table);
}
template <class T>
void writeMembers(Writer& w, const T& v) {
  writeMembers(w, v, Fields<T>::list);
}
template <class T>
void readMembers(ObjectReader& r, T& v) {
  readMembers(r, v, Fields<T>::list);
}

template <Described T>
void writeObject(Writer& w, const T& v) {
  w.beginObject();
  writeMembers(w, v);
  w.endObject();
}
template <Described T>
Status readObject(const Value& j, T& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, std::string(Fields<T>::typeName));
  readMembers(r, v);
  return r.finish();
}

// Parses text and binds its first value to out.
template <class T>
Status decode(std::string_view text, T& out, Mode mode) {
  auto v = parseFirst(text, mode);
  if (!v) return std::unexpected(v.error());
  return readValue(**v, out, mode, Path{});
}

}  // namespace vz::json
