// A record's log: its entries, oldest first, each a time and a message.
//
// Every entry is kept as the compact JSON text that answers carry,
// {"timestamp":"<RFC 3339>","message":"<text>"}, encoded once when it is
// added. Writing a log then copies its text in runs, and an entry's time
// and message are decoded from the text when asked for (tests do), and the
// repeat check of appendLog compares written texts.
//
// The text lives in immutable chunks of kChunkEntries entries that copies
// of a log share: copying a log, as every read of a record does, copies a
// few pointers; adding an entry copies the newest chunk alone; dropping the
// oldest entries lets go of whole chunks. A log is a value: changing one
// copy never changes another. Like any value, one log is not changed and
// read at once by two threads; copies may be used by any threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace vz {

struct DeploymentLog {
  Time Timestamp;
  std::string Message;

  bool operator==(const DeploymentLog&) const = default;
};

class RecordLog {
 public:
  static constexpr std::size_t kChunkEntries = 64;

  RecordLog() = default;
  RecordLog(std::initializer_list<DeploymentLog> entries) : RecordLog(std::span(entries.begin(), entries.size())) {}
  explicit RecordLog(std::span<const DeploymentLog> entries);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Entry i, oldest first (REQUIRES: i < size()): its message as it was
  // added, with each invalid UTF-8 byte as U+FFFD.
  DeploymentLog operator[](std::size_t i) const;
  DeploymentLog front() const { return (*this)[0]; }
  DeploymentLog back() const { return (*this)[size_ - 1]; }

  // Whether the newest entry's message is written as message would be: the
  // same text, where a byte that is not UTF-8 counts as any other such byte
  // (each is written as U+FFFD). False for an empty log.
  bool newestMessageIs(std::string_view message) const;

  // Adds an entry as the newest.
  void push_back(const DeploymentLog& entry);
  // Drops the oldest entries beyond the newest n.
  void keepNewest(std::size_t n);
  void clear() { *this = RecordLog(); }

  // The entries' JSON text in all, separators included: a size to reserve.
  std::size_t textSize() const;

  // Writes the log as a JSON array of {"timestamp", "message"} objects: the
  // same bytes as writing each entry's two members, in either layout.
  void write(json::Writer& w) const;

  // Equal entries, in the same order.
  bool operator==(const RecordLog& o) const;

  class Builder;

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = DeploymentLog;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = DeploymentLog;

    const_iterator() = default;
    const_iterator(const RecordLog* log, std::size_t i) : log_(log), i_(i) {}
    DeploymentLog operator*() const { return (*log_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const RecordLog* log_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  // Entries one after another, separated by ",": entry k of the chunk is
  // text[k == 0 ? 0 : ends[k - 1] + 1, ends[k]).
  struct Chunk {
    std::string text;
    std::vector<std::uint32_t> ends;

    std::size_t count() const { return ends.size(); }
    std::size_t begin(std::size_t k) const { return k == 0 ? 0 : ends[k - 1] + 1; }
    std::string_view entry(std::size_t k) const { return std::string_view(text).substr(begin(k), ends[k] - begin(k)); }
  };

  friend class Builder;

  // Entry i's text.
  std::string_view entryText(std::size_t i) const;
  // The chunk's entries from the first one still kept.
  std::string_view liveText(std::size_t chunk) const;

  // Every chunk holds kChunkEntries entries but the newest; the oldest
  // first_ entries of the first chunk were dropped.
  std::vector<std::shared_ptr<const Chunk>> chunks_;
  std::size_t first_ = 0;
  std::size_t size_ = 0;
};

// Builds a log from entries in the form it keeps them, oldest first: what
// reading a record file does, where the entries' text is already written.
class RecordLog::Builder {
 public:
  // Adds the entry of two literals, quotes included (REQUIRES): time as
  // appendRFC3339Nano writes a time, message as json::appendQuoted writes
  // a text.
  void add(std::string_view time, std::string_view message);
  // The log, once; the builder is then empty.
  RecordLog take();

 private:
  // Moves the entries of text_ into a chunk of the log.
  void seal();

  RecordLog log_;
  std::string text_;  // the newest chunk's text, kept here until it is full
  std::vector<std::uint32_t> ends_;
};

}  // namespace vz
