#include "records/record_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/constants.h"
#include "base/files.h"

namespace vz {

namespace {

Error ioError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + errnoText(err), Code::io);
}

double secondsBetween(const Time& from, const Time& to) {
  return std::chrono::duration<double>(to.since(from)).count();
}

}  // namespace

std::string encodeRecordFile(const std::map<std::string, DeploymentRecord>& records) {
  std::vector<const DeploymentRecord*> sorted;
  sorted.reserve(records.size());
  for (const auto& [id, r] : records) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const DeploymentRecord* a, const DeploymentRecord* b) { return a->StartedAt < b->StartedAt; });
  json::Writer w(true);
  w.beginArray();
  for (const auto* r : sorted) writeStoredRecord(w, *r);
  w.endArray();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

RecordStore::RecordStore(std::string dataPath, Clock& clock) : dataPath_(std::move(dataPath)), clock_(clock) {}

Status RecordStore::writeFile(const std::string& content) { return writeFileAtomically(dataPath_, content); }

namespace {

// One record as an element of the file's top-level array: indented for
// depth one, without the separator and line break that precede it.
std::string encodePiece(const DeploymentRecord& r) {
  json::Writer w(true);
  w.beginArray();
  writeStoredRecord(w, r);
  static constexpr std::string_view kOpening = "[\n  ";
  std::string text = w.take();
  text.erase(0, kOpening.size());
  return text;
}

}  // namespace

Status RecordStore::flushLocked(const Tables& t) { return flushPieces(t, nullptr); }

Status RecordStore::flushRecordLocked(const Tables& t, const std::string& id) { return flushPieces(t, &id); }

Status RecordStore::flushPieces(const Tables& t, const std::string* changed) {
  MutexLock lk(flushMu_);
  if (changed != nullptr && piecesCurrent_.load() && pieces_.size() == t.records.size()) {
    if (auto it = t.records.find(*changed); it != t.records.end()) pieces_[*changed] = encodePiece(it->second);
  } else {
    pieces_.clear();
    for (const auto& [id, r] : t.records) pieces_.emplace(id, encodePiece(r));
    piecesCurrent_ = true;
  }
  std::vector<std::pair<const DeploymentRecord*, const std::string*>> sorted;
  sorted.reserve(t.records.size());
  for (const auto& [id, r] : t.records) sorted.emplace_back(&r, &pieces_.at(id));
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first->StartedAt < b.first->StartedAt; });
  // The layout of encodeRecordFile: "[", then each element on its own line
  // indented by two spaces, "]" and a line feed; "[]" when empty.
  std::string& out = flushBuffer_;
  out.clear();
  out.push_back('[');
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    out.append(i == 0 ? "\n  " : ",\n  ");
    out.append(*sorted[i].second);
  }
  if (!sorted.empty()) out.push_back('\n');
  out.append("]\n");
  return writeFile(out);
}

Status RecordStore::load() {
  int fd = ::open(dataPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(ioError("open", dataPath_, errno));
  }
  std::string content;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(ioError("read", dataPath_, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  std::vector<DeploymentRecord> items;
  // Exactly one array: text after it would be lost at the next write.
  auto parsed = json::parseWhole(content, json::Mode::lenient);
  if (!parsed) return std::unexpected(Error::wrap("parse " + dataPath_, parsed.error()));
  // null would read as an empty list.
  if (!json::isArray(**parsed)) {
    return std::unexpected(Error::wrap("parse " + dataPath_, json::typeError(**parsed, json::Path{}, "list")));
  }
  if (auto st = json::readValue(**parsed, items, json::Mode::lenient, json::Path{}); !st) {
    return std::unexpected(Error::wrap("parse " + dataPath_, st.error()));
  }

  WriterLock lk(mu_);
  piecesCurrent_ = false;
  bool identityRepaired = false;
  Time now = clock_.now();
  for (auto& r : items) {
    identityRepaired = populateRecordIdentity(r) || identityRepaired;
    if (r.Status == kStatusStarting) {
      r.Status = kStatusStopped;
      r.Stage = kStatusStopped;
      r.Message = "ZAX 重启中断了模型启动，模型文件已保留";
      r.Accessible = false;
      r.MemoryUsageBytes = 0;
      r.FinishedAt = now;
    } else if (isActive(r.Status)) {
      r.Status = kStatusFailed;
      r.Stage = kStatusFailed;
      r.Error = "ZAX 重启中断了部署，请重试";
      r.FinishedAt = now;
    }
    std::string id = r.ID;
    tables_.records.insert_or_assign(std::move(id), std::move(r));
  }
  if (identityRepaired) return flushLocked(tables_);
  return {};
}

std::optional<DeploymentRecord> RecordStore::get(const std::string& id) const {
  ReaderLock lk(mu_);
  auto it = tables_.records.find(id);
  if (it == tables_.records.end()) return std::nullopt;
  return cloneRecord(it->second);
}

SignalPtr RecordStore::registerWorkerLocked(Tables& t, const std::string& id) {
  auto done = std::make_shared<Signal>();
  t.workerDone[id] = done;
  return done;
}

void RecordStore::completeWorker(const std::string& id, const SignalPtr& done) {
  if (!done) return;
  WriterLock lk(mu_);
  if (auto it = tables_.workerDone.find(id); it != tables_.workerDone.end() && it->second == done) {
    tables_.workerDone.erase(it);
  }
  done->close();
}

void RecordStore::updateRecord(const std::string& id, const std::function<void(DeploymentRecord&)>& change) {
  WriterLock lk(mu_);
  auto it = tables_.records.find(id);
  if (it == tables_.records.end() || isTerminal(it->second.Status)) return;
  DeploymentRecord& r = it->second;
  std::int64_t before = r.Progress;
  change(r);
  if (r.Progress < before) r.Progress = before;
  if (r.Progress > 100) r.Progress = 100;
  Time now = clock_.now();
  r.ElapsedSeconds = secondsBetween(r.StartedAt, now);
  appendLog(r, r.Message, now);
  (void)flushRecordLocked(tables_, id);
}

void RecordStore::finishRecord(const std::string& id, std::string_view status, std::string_view stage,
                               std::string_view message, std::string_view errorText, std::string_view apiURL) {
  WriterLock lk(mu_);
  auto it = tables_.records.find(id);
  if (it == tables_.records.end() || it->second.Status == kStatusCanceled) return;
  DeploymentRecord& r = it->second;
  Time now = clock_.now();
  r.Status = std::string(status);
  r.Stage = std::string(stage);
  r.Message = std::string(message);
  r.Error = publicServiceText(errorText);
  r.APIURL = std::string(apiURL);
  r.FinishedAt = now;
  r.ElapsedSeconds = secondsBetween(r.StartedAt, r.FinishedAt);
  appendLog(r, message, now);
  if (!errorText.empty()) appendLog(r, errorText, now);
  (void)flushRecordLocked(tables_, id);
}

void RecordStore::completeRecord(const std::string& id, std::string_view apiURL) {
  DeploymentRecord copy;
  {
    ReaderLock lk(mu_);
    if (auto it = tables_.records.find(id); it != tables_.records.end()) copy = cloneRecord(it->second);
  }
  copy.APIURL = std::string(apiURL);
  Status written = agentConfig_ ? agentConfig_(copy) : Status(std::unexpected(Error("no agent config writer")));

  WriterLock lk(mu_);
  auto it = tables_.records.find(id);
  if (it == tables_.records.end() || isTerminal(it->second.Status)) return;
  DeploymentRecord& r = it->second;
  Time now = clock_.now();
  r.Status = kStatusSucceeded;
  r.Stage = "ready";
  r.Message = "双机部署成功";
  r.Progress = 100;
  r.PhaseProgress = 100;
  r.APIURL = std::string(apiURL);
  r.Accessible = true;
  r.PiAgentConfigPath = "~/.pi/agent/models.json";
  r.PiAgentConfigReady = written.has_value();
  r.FinishedAt = now;
  r.ElapsedSeconds = secondsBetween(r.StartedAt, r.FinishedAt);
  appendLog(r, "双机部署成功", now);
  if (!written) appendLog(r, "Pi Agent 配置生成失败: " + written.error().text(), now);
  (void)flushRecordLocked(tables_, id);
}

void RecordStore::cancelAllAndFlush() {
  WriterLock lk(mu_);
  for (auto& [id, cancel] : tables_.cancelFuncs) cancel();
  (void)flushLocked(tables_);
}

}  // namespace vz
