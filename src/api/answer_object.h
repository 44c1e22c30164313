// A JSON object answer whose members are chosen case by case, written with
// its keys in ascending order (the form of a map).
#pragma once

#include <map>
#include <string>

#include "base/json.h"
#include "http/http.h"

namespace vz {

class AnswerObject {
 public:
  template <class T>
  AnswerObject& set(const std::string& key, const T& value) {
    members_[key] = json::encode(value);
    return *this;
  }
  bool has(const std::string& key) const { return members_.contains(key); }
  std::string text() const {
    std::string out = "{";
    for (const auto& [k, v] : members_) {
      if (out.size() > 1) out.push_back(',');
      json::appendQuoted(out, k);
      out.push_back(':');
      out += v;
    }
    out.push_back('}');
    return out;
  }
  // Writes the object as a compact JSON answer with a line feed.
  void write(Response& res, int status) const {
    res.status = status;
    res.headers.set("Content-Type", "application/json; charset=utf-8");
    res.body = text();
    res.body.push_back('\n');
  }

 private:
  std::map<std::string, std::string> members_;  // encoded values
};

}  // namespace vz
