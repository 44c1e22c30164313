#include "records/deployment_record.h"

#include <fmt/format.h>

#include "artifacts/runtime_image.h"
#include "base/constants.h"
#include "base/lists.h"
#include "base/strings.h"
#include "host/process_status.h"

namespace vz {

namespace {

constexpr std::string_view kTransientImportMessages[] = {
    "rank0：网盘 → Obrin：并行导入运行镜像",
    "rank1：网盘 → Obrin：并行导入运行镜像",
};

void writeTime(json::Writer& w, std::string_view name, const Time& t) { w.member(name, formatRFC3339Nano(t)); }

Status readTime(const json::Value& v, Time& out, const json::Path& path) {
  std::string text;
  if (auto st = json::readValue(v, text, json::Mode::lenient, path); !st) return st;
  if (json::isNull(v)) return {};
  auto t = parseRFC3339(text);
  if (!t) return std::unexpected(Error::wrap("json: field " + path.text, t.error(), Code::invalid));
  out = *t;
  return {};
}

// A Time member for ObjectReader.
struct TimeField {
  Time* out;
};
Status fromJSON(const json::Value& v, TimeField& f, json::Mode, const json::Path& path) {
  return readTime(v, *f.out, path);
}

struct FilesField {
  std::shared_ptr<const std::vector<ArtifactFileProgress>>* out;
};
Status fromJSON(const json::Value& v, FilesField& f, json::Mode mode, const json::Path& path) {
  std::vector<ArtifactFileProgress> files;
  if (auto st = json::readValue(v, files, mode, path); !st) return st;
  *f.out = files.empty() ? nullptr : std::make_shared<const std::vector<ArtifactFileProgress>>(std::move(files));
  return {};
}

// message and error are passed apart so that the record file can write the
// cleaned texts without copying the whole record.
void writeMembers(json::Writer& w, const DeploymentRecord& r, std::string_view message, std::string_view error) {
  w.member("id", r.ID)
      .member("modelName", r.ModelName)
      .member("modelVersion", r.ModelVersion)
      .member("modelId", r.ModelID)
      .member("apiKey", r.APIKey)
      .member("serialNumber", r.SerialNumber)
      .memberOmitEmpty("serialNumbers", r.SerialNumbers)
      .member("deviceName", r.DeviceName)
      .member("deviceModel", r.DeviceModel)
      .member("mode", r.Mode)
      .member("maxNumSeqs", r.MaxNumSeqs)
      .member("concurrency", r.Concurrency)
      .member("contextLength", r.ContextLength)
      .memberOmitEmpty("estimatedMemoryBytes", r.EstimatedMemoryBytes)
      .memberOmitEmpty("remainingMemoryBytes", r.RemainingMemoryBytes)
      .member("memoryUsageBytes", r.MemoryUsageBytes)
      .member("diskUsageBytes", r.DiskUsageBytes)
      .member("reclaimableBytes", r.ReclaimableBytes)
      .memberOmitEmpty("diskUsageEstimated", r.DiskUsageEstimated)
      .memberOmitEmpty("maxConcurrency", r.MaxConcurrency)
      .member("image", r.Image)
      .member("status", r.Status)
      .member("stage", r.Stage)
      .member("message", message);
  writeTime(w, "startedAt", r.StartedAt);
  writeTime(w, "finishedAt", r.FinishedAt);
  w.member("elapsedSeconds", r.ElapsedSeconds)
      .member("progress", r.Progress)
      .member("phaseProgress", r.PhaseProgress)
      .memberOmitEmpty("currentBytes", r.CurrentBytes)
      .memberOmitEmpty("totalBytes", r.TotalBytes)
      .memberOmitEmpty("speedBytesPerSecond", r.SpeedBytesPerSecond)
      .memberOmitEmpty("etaSeconds", r.ETASeconds)
      .memberOmitEmpty("estimated", r.Estimated)
      .memberOmitEmpty("currentFile", r.CurrentFile)
      .memberOmitEmpty("currentFileIndex", r.CurrentFileIndex)
      .memberOmitEmpty("totalFiles", r.TotalFiles)
      .memberOmitEmpty("completedFiles", r.CompletedFiles);
  if (r.Files && !r.Files->empty()) w.member("files", *r.Files);
  w.memberOmitEmpty("imageArchiveSha256", r.ImageArchiveSHA256)
      .memberOmitEmpty("imageArchiveSize", r.ImageArchiveSize)
      .memberOmitEmpty("apiUrl", r.APIURL)
      .member("accessible", r.Accessible)
      .memberOmitEmpty("error", error)
      .memberOmitEmpty("piAgentConfigPath", r.PiAgentConfigPath)
      .memberOmitEmpty("piAgentConfigReady", r.PiAgentConfigReady)
      .memberOmitEmpty("logs", r.Logs)
      .memberOmitEmpty("serviceSerialNumbers", r.ServiceSerialNumbers)
      .memberOmitEmpty("cleanupPendingSerialNumbers", r.CleanupPendingSerialNumbers);
}

}  // namespace

bool isActive(std::string_view s) { return s == kStatusQueued || s == kStatusDeploying || s == kStatusStarting; }

bool isTerminal(std::string_view s) {
  return s == kStatusSucceeded || s == kStatusFailed || s == kStatusCanceled || s == kStatusStopped;
}

void toJSON(json::Writer& w, const DeploymentLog& l) {
  w.beginObject();
  writeTime(w, "timestamp", l.Timestamp);
  w.member("message", l.Message).endObject();
}

Status fromJSON(const json::Value& v, DeploymentLog& l, json::Mode mode, const json::Path& path) {
  TimeField ts{&l.Timestamp};
  json::ObjectReader r(v, mode, path, "DeploymentLog");
  r.field("timestamp", ts).field("message", l.Message);
  return r.finish();
}

void toJSON(json::Writer& w, const ServingCheck& c) {
  w.beginObject().member("ok", c.ok);
  writeTime(w, "checkedAt", c.checkedAt);
  w.memberOmitEmpty("detail", c.detail).endObject();
}

void toJSON(json::Writer& w, const DeploymentRecord& r) {
  w.beginObject();
  writeMembers(w, r, r.Message, r.Error);
  if (r.Serving) w.member("serving", *r.Serving);
  w.endObject();
}

void writePersistedRecord(json::Writer& w, const DeploymentRecord& r) {
  w.beginObject();
  writeMembers(w, r, r.Message, r.Error);
  w.memberOmitEmpty("userId", r.UserID);
  w.endObject();
}

void writeStoredRecord(json::Writer& w, const DeploymentRecord& r) {
  w.beginObject();
  writeMembers(w, r, publicServiceText(r.Message), publicServiceText(r.Error));
  w.memberOmitEmpty("userId", r.UserID);
  w.endObject();
}

Status fromJSON(const json::Value& v, DeploymentRecord& r, json::Mode mode, const json::Path& path) {
  TimeField started{&r.StartedAt}, finished{&r.FinishedAt};
  FilesField files{&r.Files};
  json::ObjectReader o(v, mode, path, "DeploymentRecord");
  o.field("id", r.ID)
      .field("modelName", r.ModelName)
      .field("modelVersion", r.ModelVersion)
      .field("modelId", r.ModelID)
      .field("apiKey", r.APIKey)
      .field("serialNumber", r.SerialNumber)
      .field("serialNumbers", r.SerialNumbers)
      .field("deviceName", r.DeviceName)
      .field("deviceModel", r.DeviceModel)
      .field("mode", r.Mode)
      .field("maxNumSeqs", r.MaxNumSeqs)
      .field("concurrency", r.Concurrency)
      .field("contextLength", r.ContextLength)
      .field("estimatedMemoryBytes", r.EstimatedMemoryBytes)
      .field("remainingMemoryBytes", r.RemainingMemoryBytes)
      .field("memoryUsageBytes", r.MemoryUsageBytes)
      .field("diskUsageBytes", r.DiskUsageBytes)
      .field("reclaimableBytes", r.ReclaimableBytes)
      .field("diskUsageEstimated", r.DiskUsageEstimated)
      .field("maxConcurrency", r.MaxConcurrency)
      .field("image", r.Image)
      .field("status", r.Status)
      .field("stage", r.Stage)
      .field("message", r.Message)
      .field("startedAt", started)
      .field("finishedAt", finished)
      .field("elapsedSeconds", r.ElapsedSeconds)
      .field("progress", r.Progress)
      .field("phaseProgress", r.PhaseProgress)
      .field("currentBytes", r.CurrentBytes)
      .field("totalBytes", r.TotalBytes)
      .field("speedBytesPerSecond", r.SpeedBytesPerSecond)
      .field("etaSeconds", r.ETASeconds)
      .field("estimated", r.Estimated)
      .field("currentFile", r.CurrentFile)
      .field("currentFileIndex", r.CurrentFileIndex)
      .field("totalFiles", r.TotalFiles)
      .field("completedFiles", r.CompletedFiles)
      .field("files", files)
      .field("imageArchiveSha256", r.ImageArchiveSHA256)
      .field("imageArchiveSize", r.ImageArchiveSize)
      .field("apiUrl", r.APIURL)
      .field("accessible", r.Accessible)
      .field("error", r.Error)
      .field("piAgentConfigPath", r.PiAgentConfigPath)
      .field("piAgentConfigReady", r.PiAgentConfigReady)
      .field("logs", r.Logs)
      .field("serviceSerialNumbers", r.ServiceSerialNumbers)
      .field("cleanupPendingSerialNumbers", r.CleanupPendingSerialNumbers)
      .field("userId", r.UserID);
  return o.finish();
}

DeploymentRecord cloneRecord(const DeploymentRecord& r) {
  DeploymentRecord c = r;  // vectors copy; Files stays shared
  c.Message = publicServiceText(r.Message);
  c.Error = publicServiceText(r.Error);
  return c;
}

void appendLog(DeploymentRecord& r, std::string_view message, const Time& now) {
  std::string cleaned = publicServiceText(message);
  std::string text(trimSpace(cleaned));
  if (text.empty()) return;
  for (auto transient : kTransientImportMessages) {
    if (text == transient) return;
  }
  if (!r.Logs.empty() && r.Logs.back().Message == text) return;
  r.Logs.push_back(DeploymentLog{now, std::move(text)});
  if (r.Logs.size() > kMaxLogEntries) {
    r.Logs.erase(r.Logs.begin(), r.Logs.begin() + static_cast<std::ptrdiff_t>(r.Logs.size() - kMaxLogEntries));
  }
}

bool populateRecordIdentity(DeploymentRecord& r) {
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
  if (std::string key = apiKey(); r.APIKey != key) {
    r.APIKey = std::move(key);
    changed = true;
  }
  return changed;
}

void resetRecord(DeploymentRecord& r, const std::vector<Device>& devices, const std::vector<std::string>& serials,
                 std::int64_t concurrency, std::int64_t contextLength, const deployRequest& req,
                 std::string_view userID, const Time& now) {
  DeploymentRecord fresh;
  fresh.ID = r.ID;
  populateRecordIdentity(fresh);
  fresh.DeviceModel = "NVIDIA Jetson AGX Thor x2";
  fresh.Mode = "custom";
  fresh.EstimatedMemoryBytes = kEstimatedMemoryBytes;
  fresh.DiskUsageEstimated = true;
  fresh.MaxConcurrency = kFixedConcurrency;
  fresh.Image = kRuntimeImageReference;
  fresh.Status = kStatusQueued;
  fresh.Stage = kStatusQueued;
  fresh.Message = "等待双机部署";
  fresh.Accessible = true;
  fresh.SerialNumber = serials.empty() ? std::string() : serials.front();
  fresh.SerialNumbers = serials;
  fresh.DeviceName = devices.size() == 2 ? devices[0].NameOrSerial() + " + " + devices[1].NameOrSerial() : "双机 Velkar";
  fresh.MaxNumSeqs = concurrency;
  fresh.Concurrency = concurrency;
  fresh.ContextLength = contextLength;
  fresh.DiskUsageBytes = runtimeImageDescriptor().Size;
  fresh.ReclaimableBytes = fresh.DiskUsageBytes;
  fresh.StartedAt = now;
  fresh.StopExisting = req.StopExisting;
  fresh.StopProtected = req.StopProtected;
  fresh.ProtectedProcessIDs = unique(req.ProtectedProcessIDs);
  fresh.UserID = std::string(userID);
  appendLog(fresh, "等待双机部署", now);
  r = std::move(fresh);
}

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

bool sameSerials(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (trimSpace(a[i]) != trimSpace(b[i])) return false;
  }
  return true;
}

std::string formatBytes(std::int64_t n) {
  if (n < 0) n = 0;
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  if (n >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n < kMiB) return fmt::format("{} bytes", n);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / static_cast<double>(kMiB));
}

RunSettings settingsForRecord(const DeploymentRecord& r) {
  return settingsForRecord(r.Concurrency, r.MaxNumSeqs, r.ContextLength);
}

std::int64_t deploymentImageSize(const DeploymentRecord& r) { return vz::deploymentImageSize(r.ImageArchiveSize); }

}  // namespace vz
