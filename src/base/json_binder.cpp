// Binding parsed JSON values to typed fields, with type errors that name the
// value's kind, the field and its type, and the free-form Any value.
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/json_internal.h"
#include "base/strings.h"

namespace vz::json {

using namespace internal;

namespace internal {

// Picks the text by how the number is stored. A 64-bit integer prints exactly and a huge literal
// comes back as it was written, but a float is rebuilt from its double, so 1.50 gives "1.5". A
// value that is no number gives an empty string, which Any::asText relies on.
std::string numberText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::binary:
      return hugeNumberText(v);
    case Value::value_t::number_integer:
      return std::to_string(*v.get_ptr<const Value::number_integer_t*>());
    case Value::value_t::number_unsigned:
      return std::to_string(*v.get_ptr<const Value::number_unsigned_t*>());
    case Value::value_t::number_float:
      return floatLiteralText(*v.get_ptr<const Value::number_float_t*>());
    default:
      return "";
  }
}

// How a value is named in type errors: null, bool, "number <text>", string,
// array or object.
std::string kindText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
    // A leniently read literal such as 1e999 is stored as binary; without this case its error
    // would say "value" instead of "number 1e999".
    case Value::value_t::binary:
      return "number " + numberText(v);
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

}  // namespace internal

namespace {

// One null value shared by the Any constructors, made on first use. Because v_ starts from it, the
// accessors below dereference v_ without a check.
const std::shared_ptr<const Value>& nullValue() {
  static const std::shared_ptr<const Value> v = std::make_shared<const Value>();
  return v;
}

}  // namespace

// ==== Any ====

Any::Any() : v_(nullValue()) {}

Any::Any(const Value& v) : v_(nullValue()) {
  try {
    // Copies the whole value, so the Any does not depend on the lifetime of v. The shared null is
    // replaced only once the copy has succeeded.
    v_ = std::make_shared<const Value>(v);
  } catch (...) {
    // Left null: the only failure here is running out of memory.
  }
}

Any::Kind Any::kind() const {
  switch (v_->type()) {
    case Value::value_t::boolean:
      return Kind::boolean;
    case Value::value_t::number_integer:
      return Kind::integer;
    case Value::value_t::number_unsigned:
      // Storage as unsigned does not settle the kind, only the size does: 9223372036854775807 is
      // still an integer, 9223372036854775808 is an unsigned_integer. So Kind::integer means that
      // asInt returns the exact value.
      if (*v_->get_ptr<const Value::number_unsigned_t*>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Kind::unsigned_integer;
      }
      return Kind::integer;
    case Value::value_t::number_float:
    // Fractions, exponents and huge literals share one kind, whose content is read with asText;
    // asInt and asUnsigned give 0 for them.
    case Value::value_t::binary:
      return Kind::number_text;
    case Value::value_t::string:
      return Kind::string;
    case Value::value_t::array:
      return Kind::array;
    case Value::value_t::object:
      return Kind::object;
    default:
      return Kind::null;
  }
}

bool Any::asBool() const {
  const auto* b = v_->get_ptr<const Value::boolean_t*>();
  return b != nullptr && *b;
}

// Returns 0 for whatever is not an integer in range, 8.0 included, so a caller must look at kind()
// to tell that from a real 0.
std::int64_t Any::asInt() const {
  if (const auto* n = signedPtr(*v_)) return *n;
  if (const auto* u = unsignedPtr(*v_)) {
    // A larger value would turn negative in the cast below, so it falls through to 0.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return 0;
}

std::uint64_t Any::asUnsigned() const {
  if (const auto* u = unsignedPtr(*v_)) return *u;
  if (const auto* n = signedPtr(*v_)) {
    // Without this test -1 would come out as 18446744073709551615; it gives 0 instead.
    if (*n >= 0) return static_cast<std::uint64_t>(*n);
  }
  return 0;
}

std::string Any::asText() const {
  try {
    // A string comes back as its plain content, without quotes or escapes. Null, bool, arrays and
    // objects reach numberText and give an empty string, the same result as an empty string value.
    if (const auto* s = v_->get_ptr<const Value::string_t*>()) return *s;
    return numberText(*v_);
  } catch (...) {
    return "";
  }
}

void write(Writer& w, const Any& a) { w.value(a.value()); }

// ==== Binding ====

Error typeError(const Value& v, const Path& path, std::string_view type) {
  try {
    std::string msg = "json: cannot unmarshal " + kindText(v) + " into ";
    // With path a.b the message ends "into field a.b of type int"; at the root, where the path is
    // empty, it is just "into int".
    if (!path.text.empty()) msg.append("field ").append(path.text).append(" of type ");
    msg.append(type);
    return Error(std::move(msg), Code::invalid);
  } catch (...) {
    return internalError("type error");
  }
}

Error unknownFieldError(std::string_view name) {
  try {
    std::string msg = "json: unknown field ";
    // The name comes from the input, so it is quoted and escaped: a line break in it shows as \n
    // and cannot split the message.
    appendQuoted(msg, name);
    return Error(std::move(msg), Code::invalid);
  } catch (...) {
    return internalError("unknown field");
  }
}

bool isNull(const Value& v) { return v.is_null(); }

bool isArray(const Value& v) { return v.is_array(); }

Status readValue(const Value& v, std::string& out, Mode, const Path& path) {
  // Null means "no value" in the readers here: the read succeeds and out keeps what it held, such
  // as a default set by the caller.
  if (v.is_null()) return {};
  const auto* s = v.get_ptr<const Value::string_t*>();
  if (s == nullptr) return std::unexpected(typeError(v, path, "string"));
  try {
    out = *s;
  } catch (...) {
    return std::unexpected(internalError("out of memory"));
  }
  return {};
}

Status readValue(const Value& v, bool& out, Mode, const Path& path) {
  if (v.is_null()) return {};
  const auto* b = v.get_ptr<const Value::boolean_t*>();
  if (b == nullptr) return std::unexpected(typeError(v, path, "bool"));
  out = *b;
  return {};
}

namespace {

// An integer literal within [lo, hi]; anything else is a type error.
template <class Int>
Status readInteger(const Value& v, Int& out, const Path& path, std::string_view type) {
  // The limits are widened to 64 bits so that the comparison happens before the narrowing cast.
  // For int, 2147483648 is refused rather than wrapped.
  constexpr std::int64_t lo = std::numeric_limits<Int>::min();
  constexpr std::int64_t hi = std::numeric_limits<Int>::max();
  if (v.is_null()) return {};
  if (const auto* n = signedPtr(v)) {
    if (*n >= lo && *n <= hi) {
      out = static_cast<Int>(*n);
      return {};
    }
  } else if (const auto* u = unsignedPtr(v)) {
    // Compared as unsigned, since converting a large *u to signed could make it look negative and
    // pass.
    if (*u <= static_cast<std::uint64_t>(hi)) {
      out = static_cast<Int>(*u);
      return {};
    }
  }
  // Reached by integers out of range and by every other kind, including 3.0: a literal with a
  // fraction or exponent is no integer, even when its value is whole.
  return std::unexpected(typeError(v, path, type));
}

}  // namespace

Status readValue(const Value& v, std::int64_t& out, Mode, const Path& path) {
  return readInteger(v, out, path, "int64");
}

Status readValue(const Value& v, int& out, Mode, const Path& path) { return readInteger(v, out, path, "int"); }

// Does not use readInteger, whose limits are int64 and cannot hold the uint64 maximum. Here
// 18446744073709551615 is accepted and -1 is a type error.
Status readValue(const Value& v, std::uint64_t& out, Mode, const Path& path) {
  if (v.is_null()) return {};
  if (const auto* n = signedPtr(v)) {
    if (*n >= 0) {
      out = static_cast<std::uint64_t>(*n);
      return {};
    }
  } else if (const auto* u = unsignedPtr(v)) {
    out = *u;
    return {};
  }
  return std::unexpected(typeError(v, path, "uint64"));
}

Status readValue(const Value& v, double& out, Mode, const Path& path) {
  switch (v.type()) {
    case Value::value_t::null:
      return {};
    case Value::value_t::number_integer:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(*v.get_ptr<const Value::number_integer_t*>());
      return {};
    case Value::value_t::number_unsigned:
      out = static_cast<double>(*v.get_ptr<const Value::number_unsigned_t*>());
      return {};
    case Value::value_t::number_float:
      out = *v.get_ptr<const Value::number_float_t*>();
      // A zero reads as plain zero whatever its sign, as "-0" does (the
      // parser takes it for the integer 0): "-0.0" or "-1e-400" must not
      // write back as "-0" and then read as another value.
      if (out == 0) out = 0.0;
      return {};
    // Huge literals, held as binary, end here too, so a lenient parse of 1e999 succeeds but
    // reading it into a double is a type error.
    default:
      return std::unexpected(typeError(v, path, "float64"));
  }
}

Status readValue(const Value& v, Any& out, Mode, const Path&) {
  if (v.is_null()) return {};
  // Every kind is accepted, so neither mode nor path is needed.
  out = Any(v);
  return {};
}

Status forEachElement(const Value& v, const Path& path, std::string_view type,
                      const std::function<Status(const Value&, const Path&)>& fn) {
  // Null acts as an empty array: fn is not called and the read succeeds.
  if (v.is_null()) return {};
  const auto* items = v.get_ptr<const Value::array_t*>();
  if (items == nullptr) return std::unexpected(typeError(v, path, type));
  try {
    // Elements share their container's path in type errors.
    for (const auto& item : *items) VZ_RETURN_IF_ERROR(fn(item, path));
  } catch (const std::exception& e) {
    return std::unexpected(internalError(e.what()));
  }
  return {};
}

Status forEachMember(const Value& v, const Path& path, std::string_view type,
                     const std::function<Status(std::string_view, const Value&, const Path&)>& fn) {
  if (v.is_null()) return {};
  // The names passed to fn are views into v's own keys, so fn must copy a name that is to outlive
  // v.
  const auto* members = v.get_ptr<const Value::object_t*>();
  if (members == nullptr) return std::unexpected(typeError(v, path, type));
  try {
    // Map values share their container's path in type errors.
    for (const auto& [k, member] : *members) VZ_RETURN_IF_ERROR(fn(k, member, path));
  } catch (const std::exception& e) {
    return std::unexpected(internalError(e.what()));
  }
  return {};
}

// Nothing is read yet; finish() does that, so the entries of fields_ must be in place before it is
// called.
ObjectReader::ObjectReader(const Value& v, Mode mode, Path path, std::string typeName)
    : v_(v), mode_(mode), path_(std::move(path)), typeName_(std::move(typeName)) {}

// Walks the members of the document, not the fields, so a field whose name is absent keeps its
// value.
Status ObjectReader::finish() {
  if (v_.is_null()) return {};
  const auto* members = v_.get_ptr<const Value::object_t*>();
  if (members == nullptr) return std::unexpected(typeError(v_, path_, typeName_));
  try {
    // Holds the first failed read while the loop goes on. With int fields a and b, {"a":"x","b":2}
    // still sets b to 2 and returns the error for a.
    Status first;
    // The parser keeps one entry per name (the last value, at the place the
    // name first appeared), so a repeated member is read once, last one wins.
    for (const auto& [name, member] : *members) {
      const Field* match = nullptr;
      // Exact names are tried against all fields before case is ignored. With fields "id" and
      // "ID", a member "ID" must reach the second, though the first would also match without case.
      for (const auto& f : fields_) {
        if (f.name == name) {
          match = &f;
          break;
        }
      }
      if (match == nullptr) {
        for (const auto& f : fields_) {
          // The parser merges only identical names, so "ID" and "id" in one document can both land
          // on the same field; they are read in turn, and a later null leaves the earlier value.
          if (equalFoldASCII(f.name, name)) {
            match = &f;
            break;
          }
        }
      }
      if (match == nullptr) {
        if (mode_ == Mode::lenient) continue;
        // Errors are reported in document order: a wrong type met earlier
        // still comes first.
        if (!first) return first;
        return std::unexpected(unknownFieldError(name));
      }
      // The path uses the field's declared name, so errors show that spelling whatever the
      // document wrote.
      auto st = match->read(member, mode_, path_.child(match->name));
      if (!st && first) first = std::move(st);
    }
    return first;
  } catch (const std::exception& e) {
    return std::unexpected(internalError(e.what()));
  } catch (...) {
    return std::unexpected(internalError("read failed"));
  }
}

}  // namespace vz::json
