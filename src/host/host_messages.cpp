// The Host's messages on the wire: each struct's field table, which its
// writer and its reader both follow.
#include "host/host_messages.h"

#include <tuple>

namespace vz {

// In these tables the string is the key on the wire and the pointer is the field it belongs to, so
// a field can be renamed freely while a changed string breaks the exchange with the Host. A member
// entry is written whatever it holds; a memberOmitEmpty entry is left out when its value is empty.
// The names inside "capabilities", such as "cacheRestore", are map keys looked up by HostClient's
// checks, so a new capability needs no entry here.
template <>
struct json::Fields<HostCapabilities> {
  static constexpr std::string_view typeName = "HostCapabilities";
  static constexpr auto list = std::tuple{
        json::member("protocolVersion", &HostCapabilities::ProtocolVersion),
        json::memberOmitEmpty("artifactDownloader", &HostCapabilities::ArtifactDownloader),
        json::memberOmitEmpty("capabilities", &HostCapabilities::Capabilities)};
};

// "online" is a plain member, so a device that is offline says "online":false and does not merely
// lack the key. The fabric address, the fabric interface and the last error are left out when
// empty, and a reader must accept their absence.
template <>
struct json::Fields<HostDevice> {
  static constexpr std::string_view typeName = "HostDevice";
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

// The package ID is "pkgId" here but "packageIds" in ProcessStopRequest. Both spellings belong to
// the wire and cannot be made alike on this side alone.
template <>
struct json::Fields<HostOllamaProcess> {
  static constexpr std::string_view typeName = "HostOllamaProcess";
  static constexpr auto list = std::tuple{
        json::member("pkgId", &HostOllamaProcess::PackageID),
        json::member("name", &HostOllamaProcess::Name),
        json::member("model", &HostOllamaProcess::Model),
        json::member("memoryUsage", &HostOllamaProcess::MemoryUsage)};
};

// A single key, yet still an object on the wire and not a bare number, so further keys can join it
// without changing the shape around it.
template <>
struct json::Fields<HostServiceStatus> {
  static constexpr std::string_view typeName = "HostServiceStatus";
  static constexpr auto list = std::tuple{
        json::member("memoryUsage", &HostServiceStatus::MemoryUsage)};
};

// Both keys are plain members, so a device on which nothing runs still reports "ollamaPs" and
// "services" when this record is written.
template <>
struct json::Fields<HostProcessStatus> {
  static constexpr std::string_view typeName = "HostProcessStatus";
  static constexpr auto list = std::tuple{
        json::member("ollamaPs", &HostProcessStatus::OllamaPs),
        json::member("services", &HostProcessStatus::Services)};
};

// The list is a plain member: a request that names no package still carries "packageIds" and does
// not shrink to {}. HostClient's requireSelectiveStop tests for the Host's ability to stop by
// service, which such a list relies on.
template <>
struct json::Fields<ProcessStopRequest> {
  static constexpr std::string_view typeName = "ProcessStopRequest";
  static constexpr auto list = std::tuple{
        json::member("packageIds", &ProcessStopRequest::PackageIDs)};
};

// Two triples of total, used and available, one for memory and one for VRAM. A key bound to the
// other triple's field would still compile if the field types agree, so check string and pointer
// together when editing. Zero amounts are written and not dropped.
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

// "estimated" is written even when false, whereas HostServiceDeployStatus leaves its key of the
// same name out. A reader of both records must treat a missing key there as false.
template <>
struct json::Fields<HostServiceResourceUsage> {
  static constexpr std::string_view typeName = "HostServiceResourceUsage";
  static constexpr auto list = std::tuple{
        json::member("diskUsageBytes", &HostServiceResourceUsage::DiskUsageBytes),
        json::member("reclaimableBytes", &HostServiceResourceUsage::ReclaimableBytes),
        json::member("estimated", &HostServiceResourceUsage::Estimated)};
};

// "dirOverWrite" has a capital W; it goes to the Host in that spelling, so do not tidy it. This
// flag and "forceRecreate" are sent even when false, which states the choice openly, while an
// empty "extraEnv" sends no key at all.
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

// Only "serviceId", "stage" and "progress" are written whatever they hold. The other keys appear
// as a deployment has something to say, so a reader must not take a missing "error", "health" or
// "finishedAt" for a malformed answer.
template <>
struct json::Fields<HostServiceDeployStatus> {
  static constexpr std::string_view typeName = "HostServiceDeployStatus";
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

// The table supplies no defaults: port and path go out just as the caller set them, so both must
// be filled before encoding.
template <>
struct json::Fields<HealthRequest> {
  static constexpr std::string_view typeName = "HealthRequest";
  static constexpr auto list = std::tuple{
        json::member("port", &HealthRequest::Port),
        json::member("path", &HealthRequest::Path)};
};

// "healthy" is written in either case, and the other keys add detail when set. "statusCode" is
// data inside the answer and is separate from the HttpResponse status that decodeAnswer judges: an
// exchange that succeeds with 200 can still carry "healthy":false.
template <>
struct json::Fields<HealthResponse> {
  static constexpr std::string_view typeName = "HealthResponse";
  static constexpr auto list = std::tuple{
        json::member("healthy", &HealthResponse::Healthy),
        json::memberOmitEmpty("statusCode", &HealthResponse::StatusCode),
        json::memberOmitEmpty("body", &HealthResponse::Body),
        json::memberOmitEmpty("error", &HealthResponse::Error)};
};

// An empty image ID sends no "imageId" key, so the Host is then asked by image name alone.
template <>
struct json::Fields<ImageStatusRequest> {
  static constexpr std::string_view typeName = "ImageStatusRequest";
  static constexpr auto list = std::tuple{
        json::member("image", &ImageStatusRequest::Image),
        json::memberOmitEmpty("imageId", &ImageStatusRequest::ImageID)};
};

// "ready":false is a complete answer and not an error; "reason" may come with it but is not
// promised.
template <>
struct json::Fields<ImageStatusResponse> {
  static constexpr std::string_view typeName = "ImageStatusResponse";
  static constexpr auto list = std::tuple{
        json::member("image", &ImageStatusResponse::Image),
        json::memberOmitEmpty("imageId", &ImageStatusResponse::ImageID),
        json::member("ready", &ImageStatusResponse::Ready),
        json::memberOmitEmpty("reason", &ImageStatusResponse::Reason)};
};

// "async" is left out when false, so the Host cannot tell a caller that chose false from one that
// never set it. "size" and "sha256" are plain members and go out even when unset, so the caller
// must fill them.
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

// embed takes no key, so the fields of Transfer lie directly among these entries and not in an
// object of their own; none of them may reuse a key from this list. "jobId" and "status" can be
// absent, while "progress" is written even at zero. Starting, polling and cancelling a load all
// answer with this record, so a changed key touches all three.
template <>
struct json::Fields<ImageLoadResponse> {
  static constexpr std::string_view typeName = "ImageLoadResponse";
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

// A file can carry a list of addresses, a single one, both or neither, because each key is left
// out when empty. The table does not insist on one, so code that needs a source must check for it.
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

// "files" is a plain member: a group without files keeps its key and stays recognisable as a
// group.
template <>
struct json::Fields<ArtifactGroup> {
  static constexpr std::string_view typeName = "ArtifactGroup";
  static constexpr auto list = std::tuple{
        json::member("name", &ArtifactGroup::Name),
        json::member("repository", &ArtifactGroup::Repository),
        json::member("files", &ArtifactGroup::Files)};
};

// "verifySha256" is sent even when false, so the Host sees an explicit choice and need not fall
// back on a default of its own.
template <>
struct json::Fields<ArtifactPrepareRequest> {
  static constexpr std::string_view typeName = "ArtifactPrepareRequest";
  static constexpr auto list = std::tuple{
        json::member("namespace", &ArtifactPrepareRequest::Namespace),
        json::member("storagePath", &ArtifactPrepareRequest::StoragePath),
        json::member("artifacts", &ArtifactPrepareRequest::Artifacts),
        json::member("verifySha256", &ArtifactPrepareRequest::VerifySHA256)};
};

// The byte counts are plain members, so a file that has not begun shows zeros where its keys might
// otherwise be missing, and a display can read them without a test for presence.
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

// Unlike in ImageLoadResponse, "jobId" and "status" are plain members here and are written even
// when empty. The fields of Transfer are again flat beside the rest, so a new key must differ from
// theirs as well. The file counts drop out when empty: a missing "completedFiles" reads as none
// completed.
template <>
struct json::Fields<ArtifactPrepareResponse> {
  static constexpr std::string_view typeName = "ArtifactPrepareResponse";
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

// "rank" may be missing, and code that tells caches apart by rank must cope with that. The
// remaining keys are written even when unset.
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

// "fingerprint" and "runtimeImageSha256" have the same spelling in the lookup, restore and export
// requests. Change them together, or a cache exported under one key would be looked up under
// another.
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

// The list is wrapped in an object. An answer with an empty "caches" still decodes to a response,
// unlike the 404 and 501 that HostApi's lookup describes as nullopt.
template <>
struct json::Fields<RuntimeCacheLookupResponse> {
  static constexpr std::string_view typeName = "RuntimeCacheLookupResponse";
  static constexpr auto list = std::tuple{
        json::member("caches", &RuntimeCacheLookupResponse::Caches)};
};

// "size" and "sha256" pin down the one cache to restore, next to the fingerprint and image that
// CacheExportRequest sends too.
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

// "restored" is written in either case; "reused" is left out when false, so its absence means
// false.
template <>
struct json::Fields<CacheRestoreResponse> {
  static constexpr std::string_view typeName = "CacheRestoreResponse";
  static constexpr auto list = std::tuple{
        json::member("name", &CacheRestoreResponse::Name),
        json::member("size", &CacheRestoreResponse::Size),
        json::member("restored", &CacheRestoreResponse::Restored),
        json::memberOmitEmpty("reused", &CacheRestoreResponse::Reused)};
};

// Carries the keys of a restore except "size" and "sha256"; the two tables look alike but are not
// interchangeable.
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

// Artifact is embedded, so an export answers with one flat object: the artifact's own fields
// beside "exported" and "reused". The artifact must therefore never gain fields with those two
// names.
template <>
struct json::Fields<CacheExportResponse> {
  static constexpr std::string_view typeName = "CacheExportResponse";
  static constexpr auto list = std::tuple{
        json::embed(&CacheExportResponse::Artifact),
        json::member("exported", &CacheExportResponse::Exported),
        json::memberOmitEmpty("reused", &CacheExportResponse::Reused)};
};

// hostResponseError reads a failed answer through this table and prefers "detail" to "error"; if
// both come out empty it falls back to the raw body. The type also serves kNoAnswer, a null
// pointer, where nothing is ever decoded into it.
template <>
struct json::Fields<HostErrorBody> {
  static constexpr std::string_view typeName = "HostErrorBody";
  static constexpr auto list = std::tuple{
        json::member("detail", &HostErrorBody::Detail),
        json::member("error", &HostErrorBody::Error)};
};

// Defines the writer and the reader of one message type; both hand the work to the json helpers,
// so no message has code of its own here. The parameter T is the bare struct name, found in
// namespace vz.
#define VZ_HOST_RECORD(T)                                                              \
  void toJSON(json::Writer& w, const T& v) { json::writeObject(w, v); }                 \
  Status fromJSON(const json::Value& j, T& v, json::Mode mode, const json::Path& path) { \
    return json::readObject(j, v, mode, path);                                          \
  }

// Expands the macro once for each type that VZ_HOST_MESSAGES lists. A new message needs both a
// table above and an entry in that list. The tables must stay above this line, since C++ requires
// a specialisation to be declared before the first use that would instantiate it.
VZ_HOST_MESSAGES(VZ_HOST_RECORD)
#undef VZ_HOST_RECORD

}  // namespace vz
