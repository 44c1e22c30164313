// The documents exchanged with the Host, one struct per record, each with
// its member table (json::Fields) at the end of this file, which its writer
// and its reader both follow: members in declared order, those marked
// "omitted when empty" left out; read leniently (unknown members ignored,
// absent members left at their zero values).
#pragma once

#include <tuple>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "product/product.h"
#include "base/json.h"

namespace vz {

// Capabilities maps a name to a bool, so a lookup has three outcomes: true, false, or no entry at
// all. Use find rather than operator[] when reading, since operator[] inserts a false entry that
// would then be written out with the rest.
struct HostCapabilities {
  std::string ProtocolVersion;
  std::string ArtifactDownloader;               // omitted when empty
  std::map<std::string, bool> Capabilities;     // omitted when empty
};

// Only the fabric pair and LastError may be missing from the JSON. AgentPort and Online are
// written even at their defaults, so a device with no port known still shows 0 and false.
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

// The one record here whose key shortens its field name: PackageID travels as pkgId, while
// ProcessStopRequest spells the plural out as packageIds.
struct HostOllamaProcess {
  std::string PackageID;  // "pkgId"
  std::string Name;
  std::string Model;
  // Unsigned, unlike the byte counts in HostDeviceResources. Comparing or subtracting the two
  // converts the signed side to unsigned, so a negative difference turns into a huge positive
  // number unless one side is cast first.
  std::uint64_t MemoryUsage = 0;
};

// An object around a single number, so that each entry in the Services map can gain members
// without changing the shape of the map.
struct HostServiceStatus {
  std::uint64_t MemoryUsage = 0;
};

// OllamaPs is a list, so order and duplicates survive. Services is keyed by string, so a key
// occurs once and iteration runs in key order.
struct HostProcessStatus {
  std::vector<HostOllamaProcess> OllamaPs;
  std::map<std::string, HostServiceStatus> Services;
};

struct ProcessStopRequest {
  std::vector<std::string> PackageIDs;
};

// Every figure is written even at 0, so zeros in the JSON do not show whether a value was measured
// or simply never filled in.
struct HostDeviceResources {
  std::int64_t MemoryTotalBytes = 0;
  std::int64_t MemoryUsedBytes = 0;
  std::int64_t MemoryAvailableBytes = 0;
  std::int64_t VRAMTotalBytes = 0;
  std::int64_t VRAMUsedBytes = 0;
  std::int64_t VRAMAvailableBytes = 0;
  std::int64_t CapturedAt = 0;
};

// Estimated covers the record as a whole; there is no separate mark for disk usage and for
// reclaimable bytes.
struct HostServiceResourceUsage {
  std::int64_t DiskUsageBytes = 0;
  std::int64_t ReclaimableBytes = 0;
  bool Estimated = false;
};

// A default-constructed request already names the service and carries the fixed flags, leaving
// Compose as the member a caller has to supply.
struct DeployServiceRequest {
  // Braces also accept a std::string_view constant, whose conversion to std::string is explicit;
  // the form with an equals sign would not compile for one.
  std::string ServiceID{kRankServiceID};
  std::string Compose;
  bool ForceRecreate = false;  // always false
  bool DirOverWrite = true;    // always true
  std::map<std::string, std::string> ExtraEnv;  // omitted when empty; never filled
};

// ServiceID, Stage and Progress are present in each report; everything else appears only once it
// has a value. A report with just those defaults is therefore three members long, and a reader
// must treat the missing ones as empty, zero or false rather than as an error.
struct HostServiceDeployStatus {
  std::string ServiceID;
  std::string Stage;
  std::string Status;  // omitted when empty
  // Written even at 0, unlike PhaseProgress, so the start of a deployment is reported as an
  // explicit 0.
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
  // Left at 0 it does not appear in the JSON, so 0 here means that no finish time was given, not
  // the epoch.
  std::int64_t FinishedAt = 0;     // omitted when 0
  std::string Error;               // omitted when empty
};

struct HealthRequest {
  std::int64_t Port = kModelAPIPort;  // always 19038
  std::string Path = "/v1/models";    // always
};

// Healthy is the only member certain to be in the JSON, so decide on it first. StatusCode 0 means
// no code was reported, and Error and Body may each be missing.
struct HealthResponse {
  bool Healthy = false;
  std::int64_t StatusCode = 0;  // omitted when 0
  std::string Body;             // omitted when empty
  std::string Error;            // omitted when empty
};

// Image is written even when cleared, whereas ImageLoadRequest drops an empty one. ImageID narrows
// the request only when set.
struct ImageStatusRequest {
  std::string Image{kRuntimeImageReference};
  std::string ImageID;  // omitted when empty
};

// Ready is written in both states, so a false answer is explicit, and Reason may accompany it or
// be absent.
struct ImageStatusResponse {
  std::string Image;
  std::string ImageID;  // omitted when empty
  bool Ready = false;
  std::string Reason;  // omitted when empty
};

// The image reference and the fixed Async flag come from the defaults. The caller fills in
// StoragePath, Name, Size and SHA256, which are written even when empty or 0, so a forgotten one
// goes out as a blank value instead of a missing key.
struct ImageLoadRequest {
  std::string StoragePath;
  std::string Image{kRuntimeImageReference};  // omitted when empty
  std::string ImageID;                        // omitted when empty
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  // False has no written form of its own: it drops the key, so a receiver would see no async
  // member instead of async set to false.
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

  // Compares all five figures, and a field added later joins the comparison by itself. A change in
  // speed or time left alone is enough to make two values unequal.
  bool operator==(const TransferFigures&) const = default;
};

// A specialisation must be declared before anything that would instantiate the general template
// for this type. The tables further down embed these figures, so this one has to stay ahead of
// them.
template <>
struct json::Fields<TransferFigures> {
  static constexpr std::string_view typeName = "TransferFigures";
  // A key added here appears at the top level of every record that embeds the figures, so it must
  // not match a key of those records. The name estimated, for one, is already taken in
  // ImageLoadResponse and ArtifactPrepareResponse.
  static constexpr auto list = std::tuple{
        json::memberOmitEmpty("currentBytes", &TransferFigures::CurrentBytes),
        json::memberOmitEmpty("totalBytes", &TransferFigures::TotalBytes),
        json::memberOmitEmpty("speedBytesPerSecond", &TransferFigures::SpeedBytesPerSecond),
        json::memberOmitEmpty("etaSeconds", &TransferFigures::ETASeconds),
        json::memberOmitEmpty("estimated", &TransferFigures::Estimated)};
};

// Progress is the only member certain to be written. A default value yields just progress 0; with
// CurrentBytes 512 and TotalBytes 2048 it yields progress 0, currentBytes 512 and totalBytes 2048,
// with no nested transfer object. JobID may be absent, so check it before using it to follow a
// job.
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
  // Held by value, which is why TransferFigures has to be fully defined above this struct.
  TransferFigures Transfer;              // written flat, each figure omitted when 0
  std::string Error;                     // omitted when empty
};

// Name, Size and SHA256 are written unconditionally, so a file whose size is unknown goes out as
// size 0, not without a size.
struct ArtifactFile {
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  std::vector<std::string> URLs;  // omitted when empty; never filled
  std::string URL;                // omitted when empty
};

// Keeps the repository beside its files. The Artifacts map of ArtifactPrepareRequest holds bare
// file lists, so the repository does not travel there, and anything needed from it must already be
// in each file's URL.
struct ArtifactGroup {
  std::string Name;
  std::string Repository;
  std::vector<ArtifactFile> Files;
};

struct ArtifactPrepareRequest {
  std::string Namespace;
  std::string StoragePath;
  // The map key labels a whole list of files, and lists are iterated in key order, not in the
  // order they were inserted. A key with an empty list is still an entry.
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

  // Memberwise, so two lists of rows compare equal only when they have the same length, the same
  // order and the same figures in every row.
  bool operator==(const ArtifactFileProgress&) const = default;
};

// JobID, Status, Root and Progress are present in each answer, even when empty or 0. This differs
// from ImageLoadResponse, where the job id and status can be missing. The figures in Transfer sit
// beside the per-file rows in Files, and nothing in this type keeps the two in agreement.
struct ArtifactPrepareResponse {
  std::string JobID;
  std::string Status;
  std::string Phase;  // omitted when empty
  std::string Root;
  std::int64_t Progress = 0;
  TransferFigures Transfer;              // written flat, each figure omitted when 0
  std::int64_t TotalFiles = 0;           // omitted when 0
  // A count of 0 is not written, so early in a job totalFiles can appear alone. Read a missing
  // completedFiles as 0.
  std::int64_t CompletedFiles = 0;       // omitted when 0
  std::string CurrentFile;               // omitted when empty
  // Index 0 is not written, so on the wire it looks the same as no index given; CurrentFile tells
  // more about whether a file is in progress.
  std::int64_t CurrentFileIndex = 0;     // omitted when 0
  std::vector<ArtifactFileProgress> Files;  // omitted when empty
  std::string Message;                   // omitted when empty
  std::string Error;                     // omitted when empty
  std::string Aria2Log;                  // omitted when empty
};

// Describes one cache archive: its name, size and hash, plus the fingerprint, runtime image hash
// and layout version it goes with. It appears as a list element in RuntimeCacheLookupResponse and
// flattened into CacheExportResponse, so a change to its members alters both documents.
struct RuntimeCacheArtifact {
  // Rank 0 leaves the key out and a missing key reads back as 0, so the value survives a round
  // trip, although the JSON alone cannot tell rank 0 from no rank.
  std::int64_t Rank = 0;  // omitted when 0
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Fingerprint;
  std::string RuntimeImageSHA256;
  std::int64_t LayoutVersion = 0;

  // All seven members count, so archives with the same name and hash but another LayoutVersion are
  // different.
  bool operator==(const RuntimeCacheArtifact&) const = default;
};

// One request asks about several names under a single fingerprint and runtime image hash; caches
// with another fingerprint need a request of their own.
struct RuntimeCacheLookupRequest {
  std::string StoragePath;
  std::string ServiceID{kRankServiceID};
  std::string Fingerprint;
  std::string RuntimeImageSHA256;
  std::vector<std::string> Names;
};

// Each row carries its own Name, so match rows to the names asked for by that and not by position.
// The caches key is written even for an empty list.
struct RuntimeCacheLookupResponse {
  std::vector<RuntimeCacheArtifact> Caches;
};

// Names one archive and, unlike CacheExportRequest, also states its Size and SHA256. A
// RuntimeCacheArtifact from a lookup or an export holds every value needed here except StoragePath
// and ServiceID.
struct CacheRestoreRequest {
  std::string StoragePath;
  std::string ServiceID{kRankServiceID};
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Fingerprint;
  std::string RuntimeImageSHA256;
};

// Restored and Reused are separate flags. Restored is written in both states, while a missing
// reused reads as false.
struct CacheRestoreResponse {
  std::string Name;
  std::int64_t Size = 0;
  bool Restored = false;
  bool Reused = false;  // omitted when false
};

// Has no size or hash, since those belong to the archive being produced; they come back in the
// Artifact of CacheExportResponse.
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

// The JSON form of the types above: their members in declared order.
template <>
struct json::Fields<HostCapabilities> {
  // A hand-written copy of the struct's name that the compiler does not check, so a rename has to
  // be made here as well.
  static constexpr std::string_view typeName = "HostCapabilities";
  // Pairs each JSON key with a pointer to its field. A field added to the struct but not listed
  // here still compiles, yet is neither written nor read. The keys are literals, not derived from
  // field names, so renaming a field leaves the document unchanged while editing a key changes it.
  // As a static constexpr member it is implicitly inline, so several source files can include this
  // header.
  static constexpr auto list = std::tuple{
        json::member("protocolVersion", &HostCapabilities::ProtocolVersion),
        json::memberOmitEmpty("artifactDownloader", &HostCapabilities::ArtifactDownloader),
        json::memberOmitEmpty("capabilities", &HostCapabilities::Capabilities)};
};

template <>
struct json::Fields<HostDevice> {
  static constexpr std::string_view typeName = "HostDevice";
  // Keys use their own casing, such as ip and fabricIp for IP and FabricIP, so copy them exactly
  // when searching for a member in the JSON.
  static constexpr auto list = std::tuple{
        json::member("serialNumber", &HostDevice::SerialNumber),
        json::member("name", &HostDevice::Name),
        json::member("model", &HostDevice::Model),
        json::member("ip", &HostDevice::IP),
        json::memberOmitEmpty("fabricIp", &HostDevice::FabricIP),
        json::memberOmitEmpty("fabricInterface", &HostDevice::FabricInterface),
        json::member("agentPort", &HostDevice::AgentPort),
        json::member("online", &HostDevice::Online),
        json::memberOmitEmpty("lastError", &HostDevice::LastError)};
};

template <>
struct json::Fields<HostOllamaProcess> {
  static constexpr std::string_view typeName = "HostOllamaProcess";
  static constexpr auto list = std::tuple{
        json::member("pkgId", &HostOllamaProcess::PackageID),
        json::member("name", &HostOllamaProcess::Name),
        json::member("model", &HostOllamaProcess::Model),
        json::member("memoryUsage", &HostOllamaProcess::MemoryUsage)};
};

template <>
struct json::Fields<HostServiceStatus> {
  static constexpr std::string_view typeName = "HostServiceStatus";
  // With a single element, std::tuple deduces a one-element tuple only if that element is not
  // itself a std::tuple or std::pair, which would be unpacked or copied instead. What json::member
  // returns therefore has to stay a type of its own.
  static constexpr auto list = std::tuple{
        json::member("memoryUsage", &HostServiceStatus::MemoryUsage)};
};

// Both members hold records that have tables of their own, and those are declared above so that
// they are known before this one is used.
template <>
struct json::Fields<HostProcessStatus> {
  static constexpr std::string_view typeName = "HostProcessStatus";
  static constexpr auto list = std::tuple{
        json::member("ollamaPs", &HostProcessStatus::OllamaPs),
        json::member("services", &HostProcessStatus::Services)};
};

template <>
struct json::Fields<ProcessStopRequest> {
  static constexpr std::string_view typeName = "ProcessStopRequest";
  static constexpr auto list = std::tuple{
        json::member("packageIds", &ProcessStopRequest::PackageIDs)};
};

template <>
struct json::Fields<HostDeviceResources> {
  static constexpr std::string_view typeName = "HostDeviceResources";
  static constexpr auto list = std::tuple{
        json::member("memoryTotalBytes", &HostDeviceResources::MemoryTotalBytes),
        json::member("memoryUsedBytes", &HostDeviceResources::MemoryUsedBytes),
        json::member("memoryAvailableBytes", &HostDeviceResources::MemoryAvailableBytes),
        json::member("vramTotalBytes", &HostDeviceResources::VRAMTotalBytes),
        json::member("vramUsedBytes", &HostDeviceResources::VRAMUsedBytes),
        json::member("vramAvailableBytes", &HostDeviceResources::VRAMAvailableBytes),
        json::member("capturedAt", &HostDeviceResources::CapturedAt)};
};

template <>
struct json::Fields<HostServiceResourceUsage> {
  static constexpr std::string_view typeName = "HostServiceResourceUsage";
  static constexpr auto list = std::tuple{
        json::member("diskUsageBytes", &HostServiceResourceUsage::DiskUsageBytes),
        json::member("reclaimableBytes", &HostServiceResourceUsage::ReclaimableBytes),
        json::member("estimated", &HostServiceResourceUsage::Estimated)};
};

template <>
struct json::Fields<DeployServiceRequest> {
  static constexpr std::string_view typeName = "DeployServiceRequest";
  static constexpr auto list = std::tuple{
        json::member("serviceId", &DeployServiceRequest::ServiceID),
        json::member("compose", &DeployServiceRequest::Compose),
        json::member("forceRecreate", &DeployServiceRequest::ForceRecreate),
        json::member("dirOverWrite", &DeployServiceRequest::DirOverWrite),
        json::memberOmitEmpty("extraEnv", &DeployServiceRequest::ExtraEnv)};
};

template <>
struct json::Fields<HostServiceDeployStatus> {
  static constexpr std::string_view typeName = "HostServiceDeployStatus";
  // The choice between member and memberOmitEmpty on each row decides what a reader may count on;
  // the notes beside the struct's fields repeat that choice and need changing along with it.
  static constexpr auto list = std::tuple{
        json::member("serviceId", &HostServiceDeployStatus::ServiceID),
        json::member("stage", &HostServiceDeployStatus::Stage),
        json::memberOmitEmpty("status", &HostServiceDeployStatus::Status),
        json::member("progress", &HostServiceDeployStatus::Progress),
        json::memberOmitEmpty("aggregateProgress", &HostServiceDeployStatus::AggregateProgress),
        json::memberOmitEmpty("phaseProgress", &HostServiceDeployStatus::PhaseProgress),
        json::memberOmitEmpty("estimated", &HostServiceDeployStatus::Estimated),
        json::memberOmitEmpty("message", &HostServiceDeployStatus::Message),
        json::memberOmitEmpty("state", &HostServiceDeployStatus::State),
        json::memberOmitEmpty("health", &HostServiceDeployStatus::Health),
        json::memberOmitEmpty("currentImage", &HostServiceDeployStatus::CurrentImage),
        json::memberOmitEmpty("currentLayer", &HostServiceDeployStatus::CurrentLayer),
        json::memberOmitEmpty("current", &HostServiceDeployStatus::Current),
        json::memberOmitEmpty("total", &HostServiceDeployStatus::Total),
        json::memberOmitEmpty("startedAt", &HostServiceDeployStatus::StartedAt),
        json::memberOmitEmpty("updatedAt", &HostServiceDeployStatus::UpdatedAt),
        json::memberOmitEmpty("finishedAt", &HostServiceDeployStatus::FinishedAt),
        json::memberOmitEmpty("error", &HostServiceDeployStatus::Error)};
};

template <>
struct json::Fields<HealthRequest> {
  static constexpr std::string_view typeName = "HealthRequest";
  static constexpr auto list = std::tuple{
        json::member("port", &HealthRequest::Port),
        json::member("path", &HealthRequest::Path)};
};

template <>
struct json::Fields<HealthResponse> {
  static constexpr std::string_view typeName = "HealthResponse";
  static constexpr auto list = std::tuple{
        json::member("healthy", &HealthResponse::Healthy),
        json::memberOmitEmpty("statusCode", &HealthResponse::StatusCode),
        json::memberOmitEmpty("body", &HealthResponse::Body),
        json::memberOmitEmpty("error", &HealthResponse::Error)};
};

template <>
struct json::Fields<ImageStatusRequest> {
  static constexpr std::string_view typeName = "ImageStatusRequest";
  static constexpr auto list = std::tuple{
        json::member("image", &ImageStatusRequest::Image),
        json::memberOmitEmpty("imageId", &ImageStatusRequest::ImageID)};
};

template <>
struct json::Fields<ImageStatusResponse> {
  static constexpr std::string_view typeName = "ImageStatusResponse";
  static constexpr auto list = std::tuple{
        json::member("image", &ImageStatusResponse::Image),
        json::memberOmitEmpty("imageId", &ImageStatusResponse::ImageID),
        json::member("ready", &ImageStatusResponse::Ready),
        json::memberOmitEmpty("reason", &ImageStatusResponse::Reason)};
};

template <>
struct json::Fields<ImageLoadRequest> {
  static constexpr std::string_view typeName = "ImageLoadRequest";
  static constexpr auto list = std::tuple{
        json::member("storagePath", &ImageLoadRequest::StoragePath),
        json::memberOmitEmpty("image", &ImageLoadRequest::Image),
        json::memberOmitEmpty("imageId", &ImageLoadRequest::ImageID),
        json::member("name", &ImageLoadRequest::Name),
        json::member("size", &ImageLoadRequest::Size),
        json::member("sha256", &ImageLoadRequest::SHA256),
        json::memberOmitEmpty("async", &ImageLoadRequest::Async)};
};

template <>
struct json::Fields<ImageLoadResponse> {
  static constexpr std::string_view typeName = "ImageLoadResponse";
  // The embed row has no key of its own: its figures land between progress and error, in the order
  // of their own table.
  static constexpr auto list = std::tuple{
        json::memberOmitEmpty("jobId", &ImageLoadResponse::JobID),
        json::memberOmitEmpty("status", &ImageLoadResponse::Status),
        json::memberOmitEmpty("phase", &ImageLoadResponse::Phase),
        json::memberOmitEmpty("message", &ImageLoadResponse::Message),
        json::memberOmitEmpty("name", &ImageLoadResponse::Name),
        json::memberOmitEmpty("size", &ImageLoadResponse::Size),
        json::memberOmitEmpty("loaded", &ImageLoadResponse::Loaded),
        json::memberOmitEmpty("reused", &ImageLoadResponse::Reused),
        json::member("progress", &ImageLoadResponse::Progress),
        json::embed(&ImageLoadResponse::Transfer),
        json::memberOmitEmpty("error", &ImageLoadResponse::Error)};
};

template <>
struct json::Fields<ArtifactFile> {
  static constexpr std::string_view typeName = "ArtifactFile";
  static constexpr auto list = std::tuple{
        json::member("name", &ArtifactFile::Name),
        json::member("size", &ArtifactFile::Size),
        json::member("sha256", &ArtifactFile::SHA256),
        json::memberOmitEmpty("urls", &ArtifactFile::URLs),
        json::memberOmitEmpty("url", &ArtifactFile::URL)};
};

template <>
struct json::Fields<ArtifactGroup> {
  static constexpr std::string_view typeName = "ArtifactGroup";
  static constexpr auto list = std::tuple{
        json::member("name", &ArtifactGroup::Name),
        json::member("repository", &ArtifactGroup::Repository),
        json::member("files", &ArtifactGroup::Files)};
};

template <>
struct json::Fields<ArtifactPrepareRequest> {
  static constexpr std::string_view typeName = "ArtifactPrepareRequest";
  // The artifacts row nests ArtifactFile lists, so each file follows its own table, including its
  // rule of leaving out an empty url.
  static constexpr auto list = std::tuple{
        json::member("namespace", &ArtifactPrepareRequest::Namespace),
        json::member("storagePath", &ArtifactPrepareRequest::StoragePath),
        json::member("artifacts", &ArtifactPrepareRequest::Artifacts),
        json::member("verifySha256", &ArtifactPrepareRequest::VerifySHA256)};
};

template <>
struct json::Fields<ArtifactFileProgress> {
  static constexpr std::string_view typeName = "ArtifactFileProgress";
  static constexpr auto list = std::tuple{
        json::member("role", &ArtifactFileProgress::Role),
        json::member("name", &ArtifactFileProgress::Name),
        json::member("status", &ArtifactFileProgress::Status),
        json::member("downloadedBytes", &ArtifactFileProgress::DownloadedBytes),
        json::member("totalBytes", &ArtifactFileProgress::TotalBytes),
        json::member("progress", &ArtifactFileProgress::Progress)};
};

template <>
struct json::Fields<ArtifactPrepareResponse> {
  static constexpr std::string_view typeName = "ArtifactPrepareResponse";
  // The files row has a key and so stays a nested array, while the embedded figures spread into
  // the top level. Hence totalBytes can occur both at the top, for the whole transfer, and inside
  // each row, for one file.
  static constexpr auto list = std::tuple{
        json::member("jobId", &ArtifactPrepareResponse::JobID),
        json::member("status", &ArtifactPrepareResponse::Status),
        json::memberOmitEmpty("phase", &ArtifactPrepareResponse::Phase),
        json::member("root", &ArtifactPrepareResponse::Root),
        json::member("progress", &ArtifactPrepareResponse::Progress),
        json::embed(&ArtifactPrepareResponse::Transfer),
        json::memberOmitEmpty("totalFiles", &ArtifactPrepareResponse::TotalFiles),
        json::memberOmitEmpty("completedFiles", &ArtifactPrepareResponse::CompletedFiles),
        json::memberOmitEmpty("currentFile", &ArtifactPrepareResponse::CurrentFile),
        json::memberOmitEmpty("currentFileIndex", &ArtifactPrepareResponse::CurrentFileIndex),
        json::memberOmitEmpty("files", &ArtifactPrepareResponse::Files),
        json::memberOmitEmpty("message", &ArtifactPrepareResponse::Message),
        json::memberOmitEmpty("error", &ArtifactPrepareResponse::Error),
        json::memberOmitEmpty("aria2Log", &ArtifactPrepareResponse::Aria2Log)};
};

template <>
struct json::Fields<RuntimeCacheArtifact> {
  static constexpr std::string_view typeName = "RuntimeCacheArtifact";
  static constexpr auto list = std::tuple{
        json::memberOmitEmpty("rank", &RuntimeCacheArtifact::Rank),
        json::member("name", &RuntimeCacheArtifact::Name),
        json::member("size", &RuntimeCacheArtifact::Size),
        json::member("sha256", &RuntimeCacheArtifact::SHA256),
        json::member("fingerprint", &RuntimeCacheArtifact::Fingerprint),
        json::member("runtimeImageSha256", &RuntimeCacheArtifact::RuntimeImageSHA256),
        json::member("layoutVersion", &RuntimeCacheArtifact::LayoutVersion)};
};

template <>
struct json::Fields<RuntimeCacheLookupRequest> {
  static constexpr std::string_view typeName = "RuntimeCacheLookupRequest";
  static constexpr auto list = std::tuple{
        json::member("storagePath", &RuntimeCacheLookupRequest::StoragePath),
        json::member("serviceId", &RuntimeCacheLookupRequest::ServiceID),
        json::member("fingerprint", &RuntimeCacheLookupRequest::Fingerprint),
        json::member("runtimeImageSha256", &RuntimeCacheLookupRequest::RuntimeImageSHA256),
        json::member("names", &RuntimeCacheLookupRequest::Names)};
};

template <>
struct json::Fields<RuntimeCacheLookupResponse> {
  static constexpr std::string_view typeName = "RuntimeCacheLookupResponse";
  static constexpr auto list = std::tuple{
        json::member("caches", &RuntimeCacheLookupResponse::Caches)};
};

template <>
struct json::Fields<CacheRestoreRequest> {
  static constexpr std::string_view typeName = "CacheRestoreRequest";
  static constexpr auto list = std::tuple{
        json::member("storagePath", &CacheRestoreRequest::StoragePath),
        json::member("serviceId", &CacheRestoreRequest::ServiceID),
        json::member("name", &CacheRestoreRequest::Name),
        json::member("size", &CacheRestoreRequest::Size),
        json::member("sha256", &CacheRestoreRequest::SHA256),
        json::member("fingerprint", &CacheRestoreRequest::Fingerprint),
        json::member("runtimeImageSha256", &CacheRestoreRequest::RuntimeImageSHA256)};
};

template <>
struct json::Fields<CacheRestoreResponse> {
  static constexpr std::string_view typeName = "CacheRestoreResponse";
  static constexpr auto list = std::tuple{
        json::member("name", &CacheRestoreResponse::Name),
        json::member("size", &CacheRestoreResponse::Size),
        json::member("restored", &CacheRestoreResponse::Restored),
        json::memberOmitEmpty("reused", &CacheRestoreResponse::Reused)};
};

template <>
struct json::Fields<CacheExportRequest> {
  static constexpr std::string_view typeName = "CacheExportRequest";
  static constexpr auto list = std::tuple{
        json::member("storagePath", &CacheExportRequest::StoragePath),
        json::member("serviceId", &CacheExportRequest::ServiceID),
        json::member("name", &CacheExportRequest::Name),
        json::member("fingerprint", &CacheExportRequest::Fingerprint),
        json::member("runtimeImageSha256", &CacheExportRequest::RuntimeImageSHA256)};
};

template <>
struct json::Fields<CacheExportResponse> {
  static constexpr std::string_view typeName = "CacheExportResponse";
  // With default values this writes name, size, sha256, fingerprint, runtimeImageSha256,
  // layoutVersion and exported: rank and reused drop out at 0 and false. A key added to
  // RuntimeCacheArtifact must not be called exported or reused, since both share this one object.
  static constexpr auto list = std::tuple{
        json::embed(&CacheExportResponse::Artifact),
        json::member("exported", &CacheExportResponse::Exported),
        json::memberOmitEmpty("reused", &CacheExportResponse::Reused)};
};

template <>
struct json::Fields<HostErrorBody> {
  static constexpr std::string_view typeName = "HostErrorBody";
  static constexpr auto list = std::tuple{
        json::member("detail", &HostErrorBody::Detail),
        json::member("error", &HostErrorBody::Error)};
};

}  // namespace vz
