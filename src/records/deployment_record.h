// The deployment record: one deployment of the model on one ordered pair of
// devices, with its settings, where it stands, what it costs, how to reach
// the model, and a bounded log. It is the answer of the deployment
// endpoints, the unit the workers update, and the element of the record file.
#pragma once

#include <tuple>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/runtime_image.h"
#include "product/product.h"
#include "base/json.h"
#include "base/time.h"
#include "catalog/deploy_request.h"
#include "catalog/settings.h"
#include "host/devices.h"
#include "host/host_messages.h"
#include "records/record_log.h"

namespace vz {

inline constexpr std::size_t kMaxLogEntries = 1000;
// The overall progress of a run when its rank services begin to start: the
// staging and the caches come before it, and a restart begins there.
inline constexpr std::int64_t kRankStartProgress = 64;

// Where a record stands.
enum class RecordStatus { queued, deploying, starting, succeeded, failed, canceled, stopped };
// The steps of a run that the service names itself, written as their names
// ("health_check").
enum class RecordStage {
  queued,
  checking,
  stopping,
  downloading,
  checking_cache,
  preparing_cache,
  compiling_kernels,
  starting,
  health_check,
  publishing_cache,
  ready,
  failed,
  canceled,
  stopped,
};

// Each value's word, in the order of the values.
inline constexpr std::string_view kStatusWords[] = {"queued", "deploying", "starting", "succeeded",
                                                     "failed", "canceled",  "stopped"};
inline constexpr std::string_view kStageWords[] = {
    "queued",  "checking",     "stopping", "downloading", "checking_cache", "preparing_cache", "compiling_kernels",
    "starting", "health_check", "publishing_cache", "ready", "failed", "canceled", "stopped"};
constexpr std::span<const std::string_view> wordsOf(RecordStatus) { return kStatusWords; }
constexpr std::span<const std::string_view> wordsOf(RecordStage) { return kStageWords; }
constexpr std::string_view wordOf(RecordStatus s) { return kStatusWords[static_cast<std::size_t>(s)]; }
constexpr std::string_view wordOf(RecordStage s) { return kStageWords[static_cast<std::size_t>(s)]; }
std::ostream& operator<<(std::ostream& os, RecordStatus s);
std::ostream& operator<<(std::ostream& os, RecordStage s);

// A record's status: one of RecordStatus's values, or a word outside the
// vocabulary read from the record file, kept as it was read and written
// back unchanged (the empty text included). Text becomes a status only
// through read(); a status compares equal to values, and to another status
// with the same text, never to text.
class StatusWord {
 public:
  StatusWord() = default;
  StatusWord(RecordStatus value) : value_(value) {}  // NOLINT: a value is its word
  // The value whose word the text is, else the text itself.
  static StatusWord read(std::string_view text);

  // The value, or nullopt for text outside the vocabulary.
  std::optional<RecordStatus> value() const { return value_; }
  std::string_view text() const { return value_ ? wordOf(*value_) : std::string_view(other_); }

  bool operator==(RecordStatus value) const { return value_ == value; }
  bool operator==(const StatusWord& o) const { return text() == o.text(); }
  friend std::ostream& operator<<(std::ostream& os, const StatusWord& w) { return os << w.text(); }

 private:
  std::optional<RecordStatus> value_;
  std::string other_;
};

// A record's stage: one of the service's own steps (RecordStage), or a
// phase word of the Host's (its staging and start reports name phases of
// their own, "failed" among them while the record is still deploying). Both
// are written as their words, so the file and the answers hold the same
// bytes either way; a stage compares equal to a step only when it is that
// step of the service's, never when the Host said the same word.
class StageWord {
 public:
  StageWord() = default;
  StageWord(RecordStage step) : step_(step) {}  // NOLINT: a step is its word
  // The Host's phase word, kept as the Host said it.
  static StageWord hostPhase(std::string_view word);
  // Read from the record file: the step whose word the text is, else the
  // text itself, kept as a phase word.
  static StageWord read(std::string_view text);

  // The service's step, or nullopt for a phase word.
  std::optional<RecordStage> step() const { return step_; }
  std::string_view text() const { return step_ ? wordOf(*step_) : std::string_view(phase_); }

  bool operator==(RecordStage step) const { return step_ == step; }
  bool operator==(const StageWord& o) const { return step_ == o.step_ && phase_ == o.phase_; }
  friend std::ostream& operator<<(std::ostream& os, const StageWord& w) { return os << w.text(); }

 private:
  std::optional<RecordStage> step_;
  std::string phase_;
};

// Written as its text, and read from any JSON string with read().
void toJSON(json::Writer& w, const StatusWord& word);
void toJSON(json::Writer& w, const StageWord& word);
Status fromJSON(const json::Value& v, StatusWord& word, json::Mode mode, const json::Path& path);
Status fromJSON(const json::Value& v, StageWord& word, json::Mode mode, const json::Path& path);

// The last look the serving watchdog took at a succeeded deployment's model
// API. Detail is the failure, empty when ok; record copies handed out carry
// it in public words (cloneRecord).
struct ServingCheck {
  bool ok = false;
  Time checkedAt;
  std::string detail;

  bool operator==(const ServingCheck&) const = default;
};

// Automatic recovery of a succeeded deployment whose model stopped
// answering: how many recoveries ran since the user last acted on the
// record, when the last one began or ended, when the next one may begin
// (set while one is waiting), and whether the service gave up. Kept in the
// record file; absent until the first recovery.
struct RecoveryState {
  std::int64_t attempts = 0;
  Time lastAt;
  std::optional<Time> nextAt;
  bool gaveUp = false;

  bool operator==(const RecoveryState&) const = default;
};

// The longest wait between two recoveries, and the most recoveries the
// state may count: the bounds of a RecoveryState that the service writes
// and reads back.
inline constexpr std::chrono::minutes kLongestRecoveryWait{30};
inline constexpr std::int64_t kMostRecoveryAttempts = 1000;

// Why the state cannot be the service's own as of now, or nullopt: a count
// below zero or above kMostRecoveryAttempts, or a time more than
// kLongestRecoveryWait ahead of now. Every time the state holds is one
// that the record file's reader takes back.
std::optional<std::string> recoveryStateProblem(const RecoveryState& s, const Time& now);

struct DeploymentRecord {
  std::string ID;
  std::string ModelName;
  std::string ModelVersion;
  std::string ModelID;
  std::string APIKey;
  std::string SerialNumber;
  std::vector<std::string> SerialNumbers;  // omitted when empty
  std::string DeviceName;
  std::string DeviceModel;
  std::string Mode;
  std::int64_t MaxNumSeqs = 0;
  std::int64_t Concurrency = 0;
  std::int64_t ContextLength = 0;
  std::int64_t EstimatedMemoryBytes = 0;  // omitted when empty
  std::int64_t RemainingMemoryBytes = 0;  // omitted when empty
  std::uint64_t MemoryUsageBytes = 0;
  std::int64_t DiskUsageBytes = 0;
  std::int64_t ReclaimableBytes = 0;
  bool DiskUsageEstimated = false;  // omitted when false
  std::int64_t MaxConcurrency = 0;  // omitted when 0
  std::string Image;
  StatusWord Status;
  StageWord Stage;
  std::string Message;
  Time StartedAt;
  Time FinishedAt;  // written even when zero
  double ElapsedSeconds = 0;
  std::int64_t Progress = 0;
  std::int64_t PhaseProgress = 0;
  TransferFigures Transfer;              // written flat, each figure omitted when 0
  std::string CurrentFile;               // omitted when empty
  std::int64_t CurrentFileIndex = 0;     // omitted when 0
  std::int64_t TotalFiles = 0;           // omitted when 0
  std::int64_t CompletedFiles = 0;       // omitted when 0
  // Shared between copies: writers replace the list whole, never edit rows.
  std::shared_ptr<const std::vector<ArtifactFileProgress>> Files;  // omitted when empty
  std::string ImageArchiveSHA256;  // omitted when empty
  std::int64_t ImageArchiveSize = 0;  // omitted when 0
  std::string APIURL;                 // omitted when empty
  bool Accessible = false;
  std::string Error;              // omitted when empty
  std::string PiAgentConfigPath;  // omitted when empty
  bool PiAgentConfigReady = false;  // omitted when false
  RecordLog Logs;  // omitted when empty; copies share its text
  std::vector<std::string> ServiceSerialNumbers;         // omitted when empty
  std::vector<std::string> CleanupPendingSerialNumbers;  // omitted when empty
  std::optional<RecoveryState> Recovery;                 // omitted when absent

  // Never written to an API answer. UserID alone is stored in the record
  // file (as "userId"); the other three are lost at a restart.
  bool StopExisting = false;
  bool StopProtected = false;
  std::vector<std::string> ProtectedProcessIDs;
  std::string UserID;

  // Held in memory only: why the record file's "recovery" member could not
  // be read, when it could not. That member is the service's own
  // bookkeeping, so such a member is left out and the record loads.
  std::string RecoveryUnreadable;

  // Held in memory only: API answers carry it as "serving" once the
  // watchdog has probed a succeeded deployment; the record file never does,
  // and it is dropped when the record leaves "succeeded".
  std::optional<ServingCheck> Serving;

  void setFiles(std::vector<ArtifactFileProgress> files) {
    Files = files.empty() ? nullptr : std::make_shared<const std::vector<ArtifactFileProgress>>(std::move(files));
  }
};

// What a worker reports of its run (RecordStore::reportProgress). The
// stage, the message and the two progress figures always replace the
// record's; each optional group replaces its members when present and
// leaves them as they are when absent.
struct ProgressReport {
  StageWord stage;
  std::string message;
  std::int64_t progress = 0;
  std::int64_t phaseProgress = 0;
  // The file step: bytes and files done of the whole.
  struct FileCounts {
    std::int64_t currentBytes = 0;
    std::int64_t totalBytes = 0;
    std::string currentFile;
    std::int64_t currentFileIndex = 0;
    std::int64_t totalFiles = 0;
    std::int64_t completedFiles = 0;
  };
  std::optional<FileCounts> counts;
  // The transfer's rate and its rows per file.
  struct Transfer {
    std::int64_t speedBytesPerSecond = 0;
    std::int64_t etaSeconds = 0;
    bool estimated = false;  // the byte figures are estimates
    std::vector<ArtifactFileProgress> files;
  };
  std::optional<Transfer> transfer;
  // The runtime image archive being staged.
  struct Archive {
    std::string sha256;
    std::int64_t size = 0;
  };
  std::optional<Archive> archive;
};

// Copies the report into the record's members of the same meaning.
void applyProgress(DeploymentRecord& r, const ProgressReport& p);

bool isActive(const StatusWord& status);    // queued, deploying, starting
bool isTerminal(const StatusWord& status);  // succeeded, failed, canceled, stopped

// The API form: every member of the record in declared order, without the
// four private fields, then "serving" when set.
void toJSON(json::Writer& w, const DeploymentRecord& r);
// The record file's form: the API form of cloneRecord(r) (message and
// error in public words), without the copy and without "serving",
// followed by "userId" (omitted when empty).
void writeStoredRecord(json::Writer& w, const DeploymentRecord& r);
// Reads either form leniently; "userId" fills UserID.
Status fromJSON(const json::Value& v, DeploymentRecord& r, json::Mode mode, const json::Path& path);

// {"attempts", "lastAt", "nextAt", "gaveUp"}: nextAt omitted when unset,
// gaveUp when false.
void toJSON(json::Writer& w, const RecoveryState& s);
Status fromJSON(const json::Value& v, RecoveryState& s, json::Mode mode, const json::Path& path);

// An independent copy for use outside the lock: lists copied, Message,
// Error and the serving check's detail passed through publicServiceText;
// Files shared.
DeploymentRecord cloneRecord(const DeploymentRecord& r);

// Adds a log entry stamped `now`: the text cleaned and trimmed; empty texts,
// the two transient rank messages and a repeat of the newest entry are not
// added; at most the newest 1000 entries are kept.
void appendLog(DeploymentRecord& r, std::string_view message, const Time& now);

// What the operator sets for every record: the key clients send to the
// model API, and the runtime image archive's size.
struct RecordSettings {
  std::string apiKey{kDefaultAPIKey};
  std::int64_t imageSize = kRuntimeImageArchiveSize;
};

// Fills the fixed identity: name and version when empty, model ID and API
// key whenever they differ. True when anything changed.
bool populateRecordIdentity(DeploymentRecord& r, std::string_view apiKey);

// Prepares a record for a new run, keeping only its ID.
void resetRecord(DeploymentRecord& r, const std::vector<Device>& devices, const std::vector<std::string>& serials,
                 std::int64_t concurrency, std::int64_t contextLength, const deployRequest& req,
                 std::string_view userID, const Time& now, const RecordSettings& settings);

// SerialNumbers, or SerialNumber alone; trimmed, empty and repeated entries
// dropped, order kept.
std::vector<std::string> recordSerialNumbers(const DeploymentRecord& r);
// Same length and equal trimmed entries position by position.
bool sameSerials(const std::vector<std::string>& a, const std::vector<std::string>& b);

// "%d bytes" below 1 MiB, "%.1f MiB" below 1 GiB, else "%.1f GiB";
// negative counts as 0.
std::string formatBytes(std::int64_t n);

// The settings of a stored record: concurrency (Concurrency, else
// MaxNumSeqs, else 8) and context length (ContextLength, else 1048576).
RunSettings settingsForRecord(const DeploymentRecord& r);

// The size that stands in for a device's disk use: the record's archive
// size when positive, else imageSize (the runtime image's).
std::int64_t deploymentImageSize(const DeploymentRecord& r, std::int64_t imageSize);

// The JSON form of the types above: their members in declared order.
template <>
struct json::Fields<DeploymentLog> {
  static constexpr std::string_view typeName = "DeploymentLog";
  static constexpr auto list =
      std::tuple{json::member("timestamp", &DeploymentLog::Timestamp), json::member("message", &DeploymentLog::Message)};
};

template <>
struct json::Fields<ServingCheck> {
  static constexpr std::string_view typeName = "ServingCheck";
  static constexpr auto list = std::tuple{json::member("ok", &ServingCheck::ok),
                                          json::member("checkedAt", &ServingCheck::checkedAt),
                                          json::memberOmitEmpty("detail", &ServingCheck::detail)};
};

}  // namespace vz
