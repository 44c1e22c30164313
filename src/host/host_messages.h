// The documents exchanged with the Host, one struct per record. Each has its
// JSON form both ways: toJSON writes members in declared order and leaves out
// the members marked "omitted when empty"; fromJSON reads leniently (unknown
// members ignored, absent members left at their zero values).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "product/product.h"
#include "base/json.h"

namespace vz {

struct HostCapabilities {
  std::string ProtocolVersion;
  std::string ArtifactDownloader;               // omitted when empty
  std::map<std::string, bool> Capabilities;     // omitted when empty
};

struct HostDevice {
  std::string SerialNumber;
  std::string Name;
  std::string Model;
  std::string IP;
  std::string FabricIP;         // omitted when empty
  std::string FabricInterface;  // omitted when empty
  std::int64_t AgentPort = 0;
  bool Online = false;
  std::string LastError;  // omitted when empty
};

struct HostOllamaProcess {
  std::string PackageID;  // "pkgId"
  std::string Name;
  std::string Model;
  std::uint64_t MemoryUsage = 0;
};

struct HostServiceStatus {
  std::uint64_t MemoryUsage = 0;
};

struct HostProcessStatus {
  std::vector<HostOllamaProcess> OllamaPs;
  std::map<std::string, HostServiceStatus> Services;
};

struct ProcessStopRequest {
  std::vector<std::string> PackageIDs;
};

struct HostDeviceResources {
  std::int64_t MemoryTotalBytes = 0;
  std::int64_t MemoryUsedBytes = 0;
  std::int64_t MemoryAvailableBytes = 0;
  std::int64_t VRAMTotalBytes = 0;
  std::int64_t VRAMUsedBytes = 0;
  std::int64_t VRAMAvailableBytes = 0;
  std::int64_t CapturedAt = 0;
};

struct HostServiceResourceUsage {
  std::int64_t DiskUsageBytes = 0;
  std::int64_t ReclaimableBytes = 0;
  bool Estimated = false;
};

struct DeployServiceRequest {
  std::string ServiceID{kRankServiceID};
  std::string Compose;
  bool ForceRecreate = false;  // always false
  bool DirOverWrite = true;    // always true
  std::map<std::string, std::string> ExtraEnv;  // omitted when empty; never filled
};

struct HostServiceDeployStatus {
  std::string ServiceID;
  std::string Stage;
  std::string Status;  // omitted when empty
  std::int64_t Progress = 0;
  bool AggregateProgress = false;  // omitted when false
  std::int64_t PhaseProgress = 0;  // omitted when 0
  bool Estimated = false;          // omitted when false
  std::string Message;             // omitted when empty
  std::string State;               // omitted when empty
  std::string Health;              // omitted when empty
  std::string CurrentImage;        // omitted when empty
  std::string CurrentLayer;        // omitted when empty
  std::int64_t Current = 0;        // omitted when 0
  std::int64_t Total = 0;          // omitted when 0
  std::int64_t StartedAt = 0;      // omitted when 0, Unix seconds
  std::int64_t UpdatedAt = 0;      // omitted when 0
  std::int64_t FinishedAt = 0;     // omitted when 0
  std::string Error;               // omitted when empty
};

struct HealthRequest {
  std::int64_t Port = kModelAPIPort;  // always 19038
  std::string Path = "/v1/models";    // always
};

struct HealthResponse {
  bool Healthy = false;
  std::int64_t StatusCode = 0;  // omitted when 0
  std::string Body;             // omitted when empty
  std::string Error;            // omitted when empty
};

struct ImageStatusRequest {
  std::string Image{kRuntimeImageReference};
  std::string ImageID;  // omitted when empty
};

struct ImageStatusResponse {
  std::string Image;
  std::string ImageID;  // omitted when empty
  bool Ready = false;
  std::string Reason;  // omitted when empty
};

struct ImageLoadRequest {
  std::string StoragePath;
  std::string Image{kRuntimeImageReference};  // omitted when empty
  std::string ImageID;                        // omitted when empty
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  bool Async = true;  // always true; omitted when false
};

// How far a transfer has got: bytes moved of the whole, the rate and the
// time left. Host job reports, the service's artifact progress and the
// deployment record carry the five together, written flat into their own
// object (json::embed) under these names, each omitted when 0 (false).
struct TransferFigures {
  std::int64_t CurrentBytes = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t SpeedBytesPerSecond = 0;
  std::int64_t ETASeconds = 0;
  bool Estimated = false;  // the byte figures are estimates

  bool operator==(const TransferFigures&) const = default;
};

template <>
struct json::Fields<TransferFigures> {
  static constexpr std::string_view typeName = "TransferFigures";
  static constexpr auto list = std::tuple{
        json::memberOmitEmpty("currentBytes", &TransferFigures::CurrentBytes),
        json::memberOmitEmpty("totalBytes", &TransferFigures::TotalBytes),
        json::memberOmitEmpty("speedBytesPerSecond", &TransferFigures::SpeedBytesPerSecond),
        json::memberOmitEmpty("etaSeconds", &TransferFigures::ETASeconds),
        json::memberOmitEmpty("estimated", &TransferFigures::Estimated)};
};

struct ImageLoadResponse {
  std::string JobID;    // omitted when empty
  std::string Status;   // omitted when empty
  std::string Phase;    // omitted when empty
  std::string Message;  // omitted when empty
  std::string Name;     // omitted when empty
  std::int64_t Size = 0;                 // omitted when 0
  bool Loaded = false;                   // omitted when false
  bool Reused = false;                   // omitted when false
  std::int64_t Progress = 0;
  TransferFigures Transfer;              // written flat, each figure omitted when 0
  std::string Error;                     // omitted when empty
};

struct ArtifactFile {
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  std::vector<std::string> URLs;  // omitted when empty; never filled
  std::string URL;                // omitted when empty
};

struct ArtifactGroup {
  std::string Name;
  std::string Repository;
  std::vector<ArtifactFile> Files;
};

struct ArtifactPrepareRequest {
  std::string Namespace;
  std::string StoragePath;
  std::map<std::string, std::vector<ArtifactFile>> Artifacts;
  bool VerifySHA256 = true;  // always true
};

// One row of a per-file progress list: in Host job reports, in the service's
// own progress record and in a deployment record. No member is omitted.
struct ArtifactFileProgress {
  std::string Role;  // "runtime-image" or "runtime-cache"
  std::string Name;
  std::string Status;
  std::int64_t DownloadedBytes = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t Progress = 0;

  bool operator==(const ArtifactFileProgress&) const = default;
};

struct ArtifactPrepareResponse {
  std::string JobID;
  std::string Status;
  std::string Phase;  // omitted when empty
  std::string Root;
  std::int64_t Progress = 0;
  TransferFigures Transfer;              // written flat, each figure omitted when 0
  std::int64_t TotalFiles = 0;           // omitted when 0
  std::int64_t CompletedFiles = 0;       // omitted when 0
  std::string CurrentFile;               // omitted when empty
  std::int64_t CurrentFileIndex = 0;     // omitted when 0
  std::vector<ArtifactFileProgress> Files;  // omitted when empty
  std::string Message;                   // omitted when empty
  std::string Error;                     // omitted when empty
  std::string Aria2Log;                  // omitted when empty
};

struct RuntimeCacheArtifact {
  std::int64_t Rank = 0;  // omitted when 0
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Fingerprint;
  std::string RuntimeImageSHA256;
  std::int64_t LayoutVersion = 0;

  bool operator==(const RuntimeCacheArtifact&) const = default;
};

struct RuntimeCacheLookupRequest {
  std::string StoragePath;
  std::string ServiceID{kRankServiceID};
  std::string Fingerprint;
  std::string RuntimeImageSHA256;
  std::vector<std::string> Names;
};

struct RuntimeCacheLookupResponse {
  std::vector<RuntimeCacheArtifact> Caches;
};

struct CacheRestoreRequest {
  std::string StoragePath;
  std::string ServiceID{kRankServiceID};
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Fingerprint;
  std::string RuntimeImageSHA256;
};

struct CacheRestoreResponse {
  std::string Name;
  std::int64_t Size = 0;
  bool Restored = false;
  bool Reused = false;  // omitted when false
};

struct CacheExportRequest {
  std::string StoragePath;
  std::string ServiceID{kRankServiceID};
  std::string Name;
  std::string Fingerprint;
  std::string RuntimeImageSHA256;
};

// The archive written, flat: the members of RuntimeCacheArtifact at the top
// level, then exported and reused.
struct CacheExportResponse {
  RuntimeCacheArtifact Artifact;
  bool Exported = false;
  bool Reused = false;  // omitted when false
};

// The body of a Host error answer.
struct HostErrorBody {
  std::string Detail;
  std::string Error;
};

// Every Host message; each has a field table in host_messages.cpp, which
// its writer and its reader follow.
#define VZ_HOST_MESSAGES(X) \
  X(HostCapabilities) \
  X(HostDevice) \
  X(HostOllamaProcess) \
  X(HostServiceStatus) \
  X(HostProcessStatus) \
  X(ProcessStopRequest) \
  X(HostDeviceResources) \
  X(HostServiceResourceUsage) \
  X(DeployServiceRequest) \
  X(HostServiceDeployStatus) \
  X(HealthRequest) \
  X(HealthResponse) \
  X(ImageStatusRequest) \
  X(ImageStatusResponse) \
  X(ImageLoadRequest) \
  X(ImageLoadResponse) \
  X(ArtifactFile) \
  X(ArtifactGroup) \
  X(ArtifactPrepareRequest) \
  X(ArtifactFileProgress) \
  X(ArtifactPrepareResponse) \
  X(RuntimeCacheArtifact) \
  X(RuntimeCacheLookupRequest) \
  X(RuntimeCacheLookupResponse) \
  X(CacheRestoreRequest) \
  X(CacheRestoreResponse) \
  X(CacheExportRequest) \
  X(CacheExportResponse) \
  X(HostErrorBody)

#define VZ_HOST_RECORD(T)                                                         \
  void toJSON(json::Writer& w, const T& v);                                       \
  Status fromJSON(const json::Value& j, T& v, json::Mode mode, const json::Path& path);
VZ_HOST_MESSAGES(VZ_HOST_RECORD)
#undef VZ_HOST_RECORD

}  // namespace vz
