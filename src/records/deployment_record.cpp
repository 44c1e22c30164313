/*
 * Turns deployment records to and from JSON and holds the rules for changing, copying and reading
 * them. Three member tables fix the order of the JSON members, and the API form, the stored form
 * and the reader share them, so a member added to a table reaches all three. A run begins with
 * resetRecord, moves on through applyProgress and appendLog, and leaves as a cloneRecord copy or
 * through writeStoredRecord. Internal identifiers are replaced when a text is logged, copied or
 * stored, while the live record's Message and Error keep the words they were given.
 */
#include "records/deployment_record.h"

#include <fmt/format.h>

#include <memory>
#include <tuple>

#include "artifacts/runtime_image.h"
#include "product/product.h"
#include "base/lists.h"
#include "base/strings.h"
#include "host/process_status.h"

namespace vz {

// An instant as RFC 3339 text with nanoseconds, the zero time included. In
// namespace vz, where the JSON binder's lookup finds them; internal to
// this file.
static void toJSON(json::Writer& w, const Time& t) { w.time(t); }
// The text is read leniently whatever mode the caller uses. Null leaves out as it was, and that
// test has to come before the parse, which would otherwise be handed the text of a null.
static Status fromJSON(const json::Value& v, Time& out, json::Mode, const json::Path& path) {
  std::string text;
  if (auto st = json::readValue(v, text, json::Mode::lenient, path); !st) return st;
  if (json::isNull(v)) return {};
  auto t = parseRFC3339(text);
  if (!t) return std::unexpected(Error::wrap("json: field " + path.text, t.error(), Code::invalid));
  out = *t;
  return {};
}

namespace {

// appendLog compares these with the whole cleaned and trimmed text, so a message that differs by
// one character is logged.
constexpr std::string_view kTransientImportMessages[] = {
    "rank0：网盘 → Obrin：并行导入运行镜像",
    "rank1：网盘 → Obrin：并行导入运行镜像",
};

// "files": a shared list, written only when it has rows; read as none when
// it has none.
void writeFiles(json::Writer& w, std::string_view name, const DeploymentRecord& r) {
  // A null pointer and an empty list both mean no rows, so both are tested before the list is
  // dereferenced.
  if (r.Files && !r.Files->empty()) w.member(name, *r.Files);
}
// Rows are read into a local list, so a failed read leaves r.Files untouched. The new list
// replaces the pointer and never edits the rows that other copies of the record share.
Status readFiles(const json::Value& v, DeploymentRecord& r, json::Mode mode, const json::Path& path) {
  std::vector<ArtifactFileProgress> files;
  if (auto st = json::readValue(v, files, mode, path); !st) return st;
  r.Files = files.empty() ? nullptr : std::make_shared<const std::vector<ArtifactFileProgress>>(std::move(files));
  return {};
}

// "logs": written when it has entries, from the text each entry keeps.
void writeLogs(json::Writer& w, std::string_view name, const DeploymentRecord& r) {
  if (r.Logs.empty()) return;
  w.key(name);
  r.Logs.write(w);
}
Status readLogs(const json::Value& v, DeploymentRecord& r, json::Mode mode, const json::Path& path) {
  std::vector<DeploymentLog> entries;
  Status st = json::readValue(v, entries, mode, path);
  // An array is taken with every entry it has, even one with an error.
  if (json::isArray(v)) r.Logs = RecordLog(entries);
  // The error is still returned after the entries were taken, so the caller learns that the log
  // was not read cleanly.
  return st;
}

// "recovery": written when present. Read never fails the record: a member
// that does not read as a RecoveryState is left out, and why is kept in
// RecoveryUnreadable.
void writeRecovery(json::Writer& w, std::string_view name, const DeploymentRecord& r) {
  if (r.Recovery) w.member(name, *r.Recovery);
}
Status readRecovery(const json::Value& v, DeploymentRecord& r, json::Mode mode, const json::Path& path) {
  // Both are cleared first, so after the read at most one of them is set, and a null member leaves
  // neither.
  r.Recovery.reset();
  r.RecoveryUnreadable.clear();
  if (json::isNull(v)) return {};
  // Read into a local, so a state that fails halfway never reaches the record.
  RecoveryState state;
  if (auto st = fromJSON(v, state, mode, path); !st) {
    r.RecoveryUnreadable = st.error().text();
    return {};
  }
  r.Recovery = state;
  return {};
}

// The record's members in file order, apart from the three that some forms
// write differently: "message" and "error" (cleaned in the stored form) and
// "userId" (in the file only). Each table is what one stretch between those
// writes and reads; the reader also reads the three.
constexpr auto kHeadMembers = std::tuple{
    json::member("id", &DeploymentRecord::ID),
    json::member("modelName", &DeploymentRecord::ModelName),
    json::member("modelVersion", &DeploymentRecord::ModelVersion),
    json::member("modelId", &DeploymentRecord::ModelID),
    json::member("apiKey", &DeploymentRecord::APIKey),
    json::member("serialNumber", &DeploymentRecord::SerialNumber),
    json::memberOmitEmpty("serialNumbers", &DeploymentRecord::SerialNumbers),
    json::member("deviceName", &DeploymentRecord::DeviceName),
    json::member("deviceModel", &DeploymentRecord::DeviceModel),
    json::member("mode", &DeploymentRecord::Mode),
    json::member("maxNumSeqs", &DeploymentRecord::MaxNumSeqs),
    json::member("concurrency", &DeploymentRecord::Concurrency),
    json::member("contextLength", &DeploymentRecord::ContextLength),
    json::memberOmitEmpty("estimatedMemoryBytes", &DeploymentRecord::EstimatedMemoryBytes),
    json::memberOmitEmpty("remainingMemoryBytes", &DeploymentRecord::RemainingMemoryBytes),
    json::member("memoryUsageBytes", &DeploymentRecord::MemoryUsageBytes),
    json::member("diskUsageBytes", &DeploymentRecord::DiskUsageBytes),
    json::member("reclaimableBytes", &DeploymentRecord::ReclaimableBytes),
    json::memberOmitEmpty("diskUsageEstimated", &DeploymentRecord::DiskUsageEstimated),
    json::memberOmitEmpty("maxConcurrency", &DeploymentRecord::MaxConcurrency),
    json::member("image", &DeploymentRecord::Image),
    json::member("status", &DeploymentRecord::Status),
    json::member("stage", &DeploymentRecord::Stage)};
// After "message".
constexpr auto kProgressMembers = std::tuple{
    json::member("startedAt", &DeploymentRecord::StartedAt),
    json::member("finishedAt", &DeploymentRecord::FinishedAt),
    json::member("elapsedSeconds", &DeploymentRecord::ElapsedSeconds),
    json::member("progress", &DeploymentRecord::Progress),
    json::member("phaseProgress", &DeploymentRecord::PhaseProgress),
    json::embed(&DeploymentRecord::Transfer),
    json::memberOmitEmpty("currentFile", &DeploymentRecord::CurrentFile),
    json::memberOmitEmpty("currentFileIndex", &DeploymentRecord::CurrentFileIndex),
    json::memberOmitEmpty("totalFiles", &DeploymentRecord::TotalFiles),
    json::memberOmitEmpty("completedFiles", &DeploymentRecord::CompletedFiles),
    json::custom<DeploymentRecord>("files", writeFiles, readFiles),
    json::memberOmitEmpty("imageArchiveSha256", &DeploymentRecord::ImageArchiveSHA256),
    json::memberOmitEmpty("imageArchiveSize", &DeploymentRecord::ImageArchiveSize),
    json::memberOmitEmpty("apiUrl", &DeploymentRecord::APIURL),
    json::member("accessible", &DeploymentRecord::Accessible)};
// After "error".
constexpr auto kTailMembers = std::tuple{
    json::memberOmitEmpty("piAgentConfigPath", &DeploymentRecord::PiAgentConfigPath),
    json::memberOmitEmpty("piAgentConfigReady", &DeploymentRecord::PiAgentConfigReady),
    json::custom<DeploymentRecord>("logs", writeLogs, readLogs),
    json::memberOmitEmpty("serviceSerialNumbers", &DeploymentRecord::ServiceSerialNumbers),
    json::memberOmitEmpty("cleanupPendingSerialNumbers", &DeploymentRecord::CleanupPendingSerialNumbers),
    json::custom<DeploymentRecord>("recovery", writeRecovery, readRecovery)};

// message and error are passed apart so that the record file can write the
// cleaned texts without copying the whole record.
void writeMembers(json::Writer& w, const DeploymentRecord& r, std::string_view message, std::string_view error) {
  // The order of these calls is the order of the members in the output. "message" is written even
  // when empty, "error" only when it has text.
  json::writeMembers(w, r, kHeadMembers);
  w.member("message", message);
  json::writeMembers(w, r, kProgressMembers);
  w.memberOmitEmpty("error", error);
  json::writeMembers(w, r, kTailMembers);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, RecordStatus s) { return os << wordOf(s); }
std::ostream& operator<<(std::ostream& os, RecordStage s) { return os << wordOf(s); }

namespace {

// Finds the enum value whose word equals the text exactly, case included. The index in the word
// table is cast straight to the enum, so table and enum must keep the same order: "starting" is
// index 2 among the status words and index 7 among the stage words. A value inserted in one place
// only would shift each later word to the wrong value.
template <class E>
std::optional<E> valueOfWord(std::string_view text) {
  const auto words = wordsOf(E{});
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

StatusWord StatusWord::read(std::string_view text) {
  StatusWord w;
  w.value_ = valueOfWord<RecordStatus>(text);
  // Only one of the two members carries the word, and text() relies on that: other_ is filled just
  // when no value matched.
  if (!w.value_) w.other_ = std::string(text);
  return w;
}

// Does not look the word up, so a Host phase "failed" stays a phase and does not compare equal to
// RecordStage::failed.
StageWord StageWord::hostPhase(std::string_view word) {
  StageWord w;
  w.phase_ = std::string(word);
  return w;
}

// The file holds only the word, not who said it. A Host phase "failed" that was stored therefore
// comes back as the service's own step.
StageWord StageWord::read(std::string_view text) {
  if (auto step = valueOfWord<RecordStage>(text)) return StageWord(*step);
  return hostPhase(text);
}

void toJSON(json::Writer& w, const StatusWord& word) { w.string(word.text()); }
void toJSON(json::Writer& w, const StageWord& word) { w.string(word.text()); }

Status fromJSON(const json::Value& v, StatusWord& word, json::Mode mode, const json::Path& path) {
  std::string text;
  // Null returns success and leaves word unchanged, whereas an empty string goes on to read() and
  // is kept as a word outside the vocabulary.
  if (auto st = json::readValue(v, text, mode, path); !st || json::isNull(v)) return st;
  word = StatusWord::read(text);
  return {};
}

Status fromJSON(const json::Value& v, StageWord& word, json::Mode mode, const json::Path& path) {
  std::string text;
  if (auto st = json::readValue(v, text, mode, path); !st || json::isNull(v)) return st;
  word = StageWord::read(text);
  return {};
}

// isActive and isTerminal split the seven status values between them, three and four. A word
// outside the vocabulary is neither, so the negation of one does not imply the other, and a new
// status has to be added to one of them.
bool isActive(const StatusWord& s) {
  return s == RecordStatus::queued || s == RecordStatus::deploying || s == RecordStatus::starting;
}

bool isTerminal(const StatusWord& s) {
  return s == RecordStatus::succeeded || s == RecordStatus::failed || s == RecordStatus::canceled ||
         s == RecordStatus::stopped;
}


void toJSON(json::Writer& w, const RecoveryState& s) {
  w.beginObject().member("attempts", s.attempts).member("lastAt", s.lastAt);
  if (s.nextAt) w.member("nextAt", *s.nextAt);
  w.memberOmitEmpty("gaveUp", s.gaveUp).endObject();
}

Status fromJSON(const json::Value& v, RecoveryState& s, json::Mode mode, const json::Path& path) {
  // nextAt is read as text first, so an absent or empty member can leave the optional unset
  // instead of failing as a bad time.
  std::string nextAt;
  json::ObjectReader o(v, mode, path, "RecoveryState");
  o.field("attempts", s.attempts).field("lastAt", s.lastAt).field("nextAt", nextAt).field("gaveUp", s.gaveUp);
  // The reader's errors surface here, before the nextAt text is parsed.
  VZ_RETURN_IF_ERROR(o.finish());
  if (!nextAt.empty()) {
    auto t = parseRFC3339(nextAt);
    if (!t) return std::unexpected(Error::wrap("json: field " + path.text + ".nextAt", t.error(), Code::invalid));
    s.nextAt = *t;
  }
  return {};
}

// Both bounds are inclusive: 1000 attempts pass and 1001 do not. With now at 12:00 the latest
// accepted time is 12:30, so 12:30 passes and 12:31 is reported. Times in the past are accepted
// however old they are.
std::optional<std::string> recoveryStateProblem(const RecoveryState& s, const Time& now) {
  if (s.attempts < 0 || s.attempts > kMostRecoveryAttempts) {
    return fmt::format("attempts {} outside 0 to {}", s.attempts, kMostRecoveryAttempts);
  }
  const Time latest = now.add(kLongestRecoveryWait);
  if (latest < s.lastAt) return "lastAt " + formatRFC3339Nano(s.lastAt) + " is ahead of now";
  if (s.nextAt && latest < *s.nextAt) return "nextAt " + formatRFC3339Nano(*s.nextAt) + " is ahead of now";
  return std::nullopt;
}


void toJSON(json::Writer& w, const DeploymentRecord& r) {
  w.beginObject();
  // Message and Error go out as the record holds them. A caller that wants the public words passes
  // a copy made by cloneRecord.
  writeMembers(w, r, r.Message, r.Error);
  if (r.Serving) w.member("serving", *r.Serving);
  w.endObject();
}

void writeStoredRecord(json::Writer& w, const DeploymentRecord& r) {
  w.beginObject();
  // The cleaned strings are temporaries that live until writeMembers returns, which keeps its
  // string_view parameters valid.
  writeMembers(w, r, publicServiceText(r.Message), publicServiceText(r.Error));
  w.memberOmitEmpty("userId", r.UserID);
  w.endObject();
}

// Fills r in place and reports through finish(), so after an error r may hold some of the new
// members. "serving" is not read, so r.Serving keeps what it had.
Status fromJSON(const json::Value& v, DeploymentRecord& r, json::Mode mode, const json::Path& path) {
  json::ObjectReader o(v, mode, path, "DeploymentRecord");
  json::readMembers(o, r, kHeadMembers);
  o.field("message", r.Message);
  json::readMembers(o, r, kProgressMembers);
  o.field("error", r.Error);
  json::readMembers(o, r, kTailMembers);
  o.field("userId", r.UserID);
  return o.finish();
}

// The members of r.Transfer come from two groups: the byte counts from counts, the rate and
// remaining time from transfer. A report with counts alone moves the bytes forward and leaves the
// last known speed and file rows in place.
void applyProgress(DeploymentRecord& r, const ProgressReport& p) {
  r.Stage = p.stage;
  r.Message = p.message;
  r.Progress = p.progress;
  r.PhaseProgress = p.phaseProgress;
  if (p.counts) {
    r.Transfer.CurrentBytes = p.counts->currentBytes;
    r.Transfer.TotalBytes = p.counts->totalBytes;
    r.CurrentFile = p.counts->currentFile;
    r.CurrentFileIndex = p.counts->currentFileIndex;
    r.TotalFiles = p.counts->totalFiles;
    r.CompletedFiles = p.counts->completedFiles;
  }
  if (p.transfer) {
    r.Transfer.SpeedBytesPerSecond = p.transfer->speedBytesPerSecond;
    r.Transfer.ETASeconds = p.transfer->etaSeconds;
    r.Transfer.Estimated = p.transfer->estimated;
    // A transfer group with no rows clears the record's list; only an absent group keeps it.
    r.setFiles(p.transfer->files);
  }
  if (p.archive) {
    r.ImageArchiveSHA256 = p.archive->sha256;
    r.ImageArchiveSize = p.archive->size;
  }
}

// The copy also carries the private fields such as UserID; it is toJSON that leaves them out of an
// answer.
DeploymentRecord cloneRecord(const DeploymentRecord& r) {
  DeploymentRecord c = r;  // vectors copy; Files stays shared
  c.Message = publicServiceText(r.Message);
  c.Error = publicServiceText(r.Error);
  if (c.Serving) c.Serving->detail = publicServiceText(r.Serving->detail);
  return c;
}

void appendLog(DeploymentRecord& r, std::string_view message, const Time& now) {
  // Cleaning comes before the comparisons because the log holds cleaned texts. "velkar-debug
  // ready" followed by "velkar-tp2-model ready" gives the same text twice, so the second is
  // dropped.
  std::string cleaned = publicServiceText(message);
  std::string text(trimSpace(cleaned));
  if (text.empty()) return;
  for (auto transient : kTransientImportMessages) {
    if (text == transient) return;
  }
  // Only the newest entry is compared: A, B, A is kept as three entries, while A, A becomes one.
  if (r.Logs.newestMessageIs(text)) return;
  r.Logs.push_back(DeploymentLog{now, std::move(text)});
  r.Logs.keepNewest(kMaxLogEntries);
}

// Name and version are filled only when empty, so a record made under another package version
// keeps that version. The model ID and the API key are overwritten on a mismatch, which brings
// stored records in line with the current settings.
bool populateRecordIdentity(DeploymentRecord& r, std::string_view apiKey) {
  bool changed = false;
  if (r.ModelName.empty()) {
    r.ModelName = kDisplayName;
    changed = true;
  }
  if (r.ModelVersion.empty()) {
    r.ModelVersion = kPackageVersion;
    changed = true;
  }
  if (r.ModelID != kServedModelID) {
    r.ModelID = kServedModelID;
    changed = true;
  }
  if (r.APIKey != apiKey) {
    r.APIKey = std::string(apiKey);
    changed = true;
  }
  return changed;
}

void resetRecord(DeploymentRecord& r, const std::vector<Device>& devices, const std::vector<std::string>& serials,
                 std::int64_t concurrency, std::int64_t contextLength, const deployRequest& req,
                 std::string_view userID, const Time& now, const RecordSettings& settings) {
  // Built as a new record rather than by clearing fields, so whatever is not set below returns to
  // its default: the recovery state, the serving check, file rows, errors and the old log among
  // them. A field added to the record is reset without a change here.
  DeploymentRecord fresh;
  fresh.ID = r.ID;
  populateRecordIdentity(fresh, settings.apiKey);
  fresh.DeviceModel = "NVIDIA Jetson AGX Thor x2";
  fresh.Mode = "custom";
  fresh.EstimatedMemoryBytes = kEstimatedMemoryBytes;
  fresh.DiskUsageEstimated = true;
  fresh.MaxConcurrency = kFixedConcurrency;
  fresh.Image = kRuntimeImageReference;
  fresh.Status = RecordStatus::queued;
  fresh.Stage = RecordStage::queued;
  fresh.Message = "等待双机部署";
  fresh.Accessible = true;
  fresh.SerialNumber = serials.empty() ? std::string() : serials.front();
  fresh.SerialNumbers = serials;
  // Both names are used only for exactly two devices; any other count gets the fixed name.
  fresh.DeviceName = devices.size() == 2 ? devices[0].NameOrSerial() + " + " + devices[1].NameOrSerial() : "双机 Velkar";
  fresh.MaxNumSeqs = concurrency;
  fresh.Concurrency = concurrency;
  fresh.ContextLength = contextLength;
  // The image size stands in for the disk use, which is why DiskUsageEstimated is set above.
  fresh.DiskUsageBytes = settings.imageSize;
  fresh.ReclaimableBytes = fresh.DiskUsageBytes;
  fresh.StartedAt = now;
  fresh.StopExisting = req.StopExisting;
  fresh.StopProtected = req.StopProtected;
  fresh.ProtectedProcessIDs = unique(req.ProtectedProcessIDs);
  fresh.UserID = std::string(userID);
  appendLog(fresh, "等待双机部署", now);
  // r is overwritten last because its ID is read above and the reference arguments may point into
  // r itself, as serials would if given r.SerialNumbers.
  r = std::move(fresh);
}

// The single SerialNumber is used only when the list has no entries at all, so a list of blanks
// yields an empty result. For example, " A", "A" and "" give just "A". The linear search for
// repeats keeps the first occurrence and the order.
std::vector<std::string> recordSerialNumbers(const DeploymentRecord& r) {
  std::vector<std::string> list = r.SerialNumbers;
  if (list.empty() && !isBlank(r.SerialNumber)) list.push_back(r.SerialNumber);
  std::vector<std::string> out;
  for (const auto& s : list) {
    std::string t(trimSpace(s));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Order counts, because a record belongs to an ordered pair: A, B does not match B, A. Blank and
// repeated entries are compared too, unlike in recordSerialNumbers.
bool sameSerials(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (trimSpace(a[i]) != trimSpace(b[i])) return false;
  }
  return true;
}

// The unit is chosen before rounding. 1048575 gives "1048575 bytes", 1048576 gives "1.0 MiB" and
// 1610612736 gives "1.5 GiB", while one byte below 1 GiB rounds to "1024.0 MiB".
std::string formatBytes(std::int64_t n) {
  if (n < 0) n = 0;
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  if (n >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n < kMiB) return fmt::format("{} bytes", n);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / static_cast<double>(kMiB));
}

RunSettings settingsForRecord(const DeploymentRecord& r) {
  // Calls the overload that takes three numbers, not itself.
  return settingsForRecord(r.Concurrency, r.MaxNumSeqs, r.ContextLength);
}

std::int64_t deploymentImageSize(const DeploymentRecord& r, std::int64_t imageSize) {
  // ImageArchiveSize is 0 in a freshly reset record, so the fallback applies until a progress
  // report brings an archive with a positive size.
  return r.ImageArchiveSize > 0 ? r.ImageArchiveSize : imageSize;
}

}  // namespace vz
