#include "host/host_messages.h"

namespace vz {

using json::Mode;
using json::ObjectReader;
using json::Path;
using json::Value;
using json::Writer;

void toJSON(Writer& w, const HostCapabilities& v) {
  w.beginObject()
      .member("protocolVersion", v.ProtocolVersion)
      .memberOmitEmpty("artifactDownloader", v.ArtifactDownloader)
      .memberOmitEmpty("capabilities", v.Capabilities)
      .endObject();
}
Status fromJSON(const Value& j, HostCapabilities& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "HostCapabilities");
  r.field("protocolVersion", v.ProtocolVersion)
      .field("artifactDownloader", v.ArtifactDownloader)
      .field("capabilities", v.Capabilities);
  return r.finish();
}

void toJSON(Writer& w, const HostDevice& v) {
  w.beginObject()
      .member("serialNumber", v.SerialNumber)
      .member("name", v.Name)
      .member("model", v.Model)
      .member("ip", v.IP)
      .memberOmitEmpty("fabricIp", v.FabricIP)
      .memberOmitEmpty("fabricInterface", v.FabricInterface)
      .member("agentPort", v.AgentPort)
      .member("online", v.Online)
      .memberOmitEmpty("lastError", v.LastError)
      .endObject();
}
Status fromJSON(const Value& j, HostDevice& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "HostDevice");
  r.field("serialNumber", v.SerialNumber)
      .field("name", v.Name)
      .field("model", v.Model)
      .field("ip", v.IP)
      .field("fabricIp", v.FabricIP)
      .field("fabricInterface", v.FabricInterface)
      .field("agentPort", v.AgentPort)
      .field("online", v.Online)
      .field("lastError", v.LastError);
  return r.finish();
}

void toJSON(Writer& w, const HostOllamaProcess& v) {
  w.beginObject()
      .member("pkgId", v.PackageID)
      .member("name", v.Name)
      .member("model", v.Model)
      .member("memoryUsage", v.MemoryUsage)
      .endObject();
}
Status fromJSON(const Value& j, HostOllamaProcess& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "HostOllamaProcess");
  r.field("pkgId", v.PackageID).field("name", v.Name).field("model", v.Model).field("memoryUsage", v.MemoryUsage);
  return r.finish();
}

void toJSON(Writer& w, const HostServiceStatus& v) {
  w.beginObject().member("memoryUsage", v.MemoryUsage).endObject();
}
Status fromJSON(const Value& j, HostServiceStatus& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "HostServiceStatus");
  r.field("memoryUsage", v.MemoryUsage);
  return r.finish();
}

void toJSON(Writer& w, const HostProcessStatus& v) {
  w.beginObject().member("ollamaPs", v.OllamaPs).member("services", v.Services).endObject();
}
Status fromJSON(const Value& j, HostProcessStatus& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "HostProcessStatus");
  r.field("ollamaPs", v.OllamaPs).field("services", v.Services);
  return r.finish();
}

void toJSON(Writer& w, const ProcessStopRequest& v) {
  w.beginObject().member("packageIds", v.PackageIDs).endObject();
}
Status fromJSON(const Value& j, ProcessStopRequest& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "ProcessStopRequest");
  r.field("packageIds", v.PackageIDs);
  return r.finish();
}

void toJSON(Writer& w, const HostDeviceResources& v) {
  w.beginObject()
      .member("memoryTotalBytes", v.MemoryTotalBytes)
      .member("memoryUsedBytes", v.MemoryUsedBytes)
      .member("memoryAvailableBytes", v.MemoryAvailableBytes)
      .member("vramTotalBytes", v.VRAMTotalBytes)
      .member("vramUsedBytes", v.VRAMUsedBytes)
      .member("vramAvailableBytes", v.VRAMAvailableBytes)
      .member("capturedAt", v.CapturedAt)
      .endObject();
}
Status fromJSON(const Value& j, HostDeviceResources& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "HostDeviceResources");
  r.field("memoryTotalBytes", v.MemoryTotalBytes)
      .field("memoryUsedBytes", v.MemoryUsedBytes)
      .field("memoryAvailableBytes", v.MemoryAvailableBytes)
      .field("vramTotalBytes", v.VRAMTotalBytes)
      .field("vramUsedBytes", v.VRAMUsedBytes)
      .field("vramAvailableBytes", v.VRAMAvailableBytes)
      .field("capturedAt", v.CapturedAt);
  return r.finish();
}

void toJSON(Writer& w, const HostServiceResourceUsage& v) {
  w.beginObject()
      .member("diskUsageBytes", v.DiskUsageBytes)
      .member("reclaimableBytes", v.ReclaimableBytes)
      .member("estimated", v.Estimated)
      .endObject();
}
Status fromJSON(const Value& j, HostServiceResourceUsage& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "HostServiceResourceUsage");
  r.field("diskUsageBytes", v.DiskUsageBytes).field("reclaimableBytes", v.ReclaimableBytes).field("estimated", v.Estimated);
  return r.finish();
}

void toJSON(Writer& w, const DeployServiceRequest& v) {
  w.beginObject()
      .member("serviceId", v.ServiceID)
      .member("compose", v.Compose)
      .member("forceRecreate", v.ForceRecreate)
      .member("dirOverWrite", v.DirOverWrite)
      .memberOmitEmpty("extraEnv", v.ExtraEnv)
      .endObject();
}
Status fromJSON(const Value& j, DeployServiceRequest& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "DeployServiceRequest");
  r.field("serviceId", v.ServiceID)
      .field("compose", v.Compose)
      .field("forceRecreate", v.ForceRecreate)
      .field("dirOverWrite", v.DirOverWrite)
      .field("extraEnv", v.ExtraEnv);
  return r.finish();
}

void toJSON(Writer& w, const HostServiceDeployStatus& v) {
  w.beginObject()
      .member("serviceId", v.ServiceID)
      .member("stage", v.Stage)
      .memberOmitEmpty("status", v.Status)
      .member("progress", v.Progress)
      .memberOmitEmpty("aggregateProgress", v.AggregateProgress)
      .memberOmitEmpty("phaseProgress", v.PhaseProgress)
      .memberOmitEmpty("estimated", v.Estimated)
      .memberOmitEmpty("message", v.Message)
      .memberOmitEmpty("state", v.State)
      .memberOmitEmpty("health", v.Health)
      .memberOmitEmpty("currentImage", v.CurrentImage)
      .memberOmitEmpty("currentLayer", v.CurrentLayer)
      .memberOmitEmpty("current", v.Current)
      .memberOmitEmpty("total", v.Total)
      .memberOmitEmpty("startedAt", v.StartedAt)
      .memberOmitEmpty("updatedAt", v.UpdatedAt)
      .memberOmitEmpty("finishedAt", v.FinishedAt)
      .memberOmitEmpty("error", v.Error)
      .endObject();
}
Status fromJSON(const Value& j, HostServiceDeployStatus& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "HostServiceDeployStatus");
  r.field("serviceId", v.ServiceID)
      .field("stage", v.Stage)
      .field("status", v.Status)
      .field("progress", v.Progress)
      .field("aggregateProgress", v.AggregateProgress)
      .field("phaseProgress", v.PhaseProgress)
      .field("estimated", v.Estimated)
      .field("message", v.Message)
      .field("state", v.State)
      .field("health", v.Health)
      .field("currentImage", v.CurrentImage)
      .field("currentLayer", v.CurrentLayer)
      .field("current", v.Current)
      .field("total", v.Total)
      .field("startedAt", v.StartedAt)
      .field("updatedAt", v.UpdatedAt)
      .field("finishedAt", v.FinishedAt)
      .field("error", v.Error);
  return r.finish();
}

void toJSON(Writer& w, const HealthRequest& v) {
  w.beginObject().member("port", v.Port).member("path", v.Path).endObject();
}
Status fromJSON(const Value& j, HealthRequest& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "HealthRequest");
  r.field("port", v.Port).field("path", v.Path);
  return r.finish();
}

void toJSON(Writer& w, const HealthResponse& v) {
  w.beginObject()
      .member("healthy", v.Healthy)
      .memberOmitEmpty("statusCode", v.StatusCode)
      .memberOmitEmpty("body", v.Body)
      .memberOmitEmpty("error", v.Error)
      .endObject();
}
Status fromJSON(const Value& j, HealthResponse& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "HealthResponse");
  r.field("healthy", v.Healthy).field("statusCode", v.StatusCode).field("body", v.Body).field("error", v.Error);
  return r.finish();
}

void toJSON(Writer& w, const ImageStatusRequest& v) {
  w.beginObject().member("image", v.Image).memberOmitEmpty("imageId", v.ImageID).endObject();
}
Status fromJSON(const Value& j, ImageStatusRequest& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "ImageStatusRequest");
  r.field("image", v.Image).field("imageId", v.ImageID);
  return r.finish();
}

void toJSON(Writer& w, const ImageStatusResponse& v) {
  w.beginObject()
      .member("image", v.Image)
      .memberOmitEmpty("imageId", v.ImageID)
      .member("ready", v.Ready)
      .memberOmitEmpty("reason", v.Reason)
      .endObject();
}
Status fromJSON(const Value& j, ImageStatusResponse& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "ImageStatusResponse");
  r.field("image", v.Image).field("imageId", v.ImageID).field("ready", v.Ready).field("reason", v.Reason);
  return r.finish();
}

void toJSON(Writer& w, const ImageLoadRequest& v) {
  w.beginObject()
      .member("storagePath", v.StoragePath)
      .memberOmitEmpty("image", v.Image)
      .memberOmitEmpty("imageId", v.ImageID)
      .member("name", v.Name)
      .member("size", v.Size)
      .member("sha256", v.SHA256)
      .memberOmitEmpty("async", v.Async)
      .endObject();
}
Status fromJSON(const Value& j, ImageLoadRequest& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "ImageLoadRequest");
  r.field("storagePath", v.StoragePath)
      .field("image", v.Image)
      .field("imageId", v.ImageID)
      .field("name", v.Name)
      .field("size", v.Size)
      .field("sha256", v.SHA256)
      .field("async", v.Async);
  return r.finish();
}

void toJSON(Writer& w, const ImageLoadResponse& v) {
  w.beginObject()
      .memberOmitEmpty("jobId", v.JobID)
      .memberOmitEmpty("status", v.Status)
      .memberOmitEmpty("phase", v.Phase)
      .memberOmitEmpty("message", v.Message)
      .memberOmitEmpty("name", v.Name)
      .memberOmitEmpty("size", v.Size)
      .memberOmitEmpty("loaded", v.Loaded)
      .memberOmitEmpty("reused", v.Reused)
      .member("progress", v.Progress)
      .memberOmitEmpty("currentBytes", v.CurrentBytes)
      .memberOmitEmpty("totalBytes", v.TotalBytes)
      .memberOmitEmpty("speedBytesPerSecond", v.SpeedBytesPerSecond)
      .memberOmitEmpty("etaSeconds", v.ETASeconds)
      .memberOmitEmpty("estimated", v.Estimated)
      .memberOmitEmpty("error", v.Error)
      .endObject();
}
Status fromJSON(const Value& j, ImageLoadResponse& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "ImageLoadResponse");
  r.field("jobId", v.JobID)
      .field("status", v.Status)
      .field("phase", v.Phase)
      .field("message", v.Message)
      .field("name", v.Name)
      .field("size", v.Size)
      .field("loaded", v.Loaded)
      .field("reused", v.Reused)
      .field("progress", v.Progress)
      .field("currentBytes", v.CurrentBytes)
      .field("totalBytes", v.TotalBytes)
      .field("speedBytesPerSecond", v.SpeedBytesPerSecond)
      .field("etaSeconds", v.ETASeconds)
      .field("estimated", v.Estimated)
      .field("error", v.Error);
  return r.finish();
}

void toJSON(Writer& w, const ArtifactFile& v) {
  w.beginObject()
      .member("name", v.Name)
      .member("size", v.Size)
      .member("sha256", v.SHA256)
      .memberOmitEmpty("urls", v.URLs)
      .memberOmitEmpty("url", v.URL)
      .endObject();
}
Status fromJSON(const Value& j, ArtifactFile& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "ArtifactFile");
  r.field("name", v.Name).field("size", v.Size).field("sha256", v.SHA256).field("urls", v.URLs).field("url", v.URL);
  return r.finish();
}

void toJSON(Writer& w, const ArtifactGroup& v) {
  w.beginObject().member("name", v.Name).member("repository", v.Repository).member("files", v.Files).endObject();
}
Status fromJSON(const Value& j, ArtifactGroup& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "ArtifactGroup");
  r.field("name", v.Name).field("repository", v.Repository).field("files", v.Files);
  return r.finish();
}

void toJSON(Writer& w, const ArtifactPrepareRequest& v) {
  w.beginObject()
      .member("namespace", v.Namespace)
      .member("storagePath", v.StoragePath)
      .member("artifacts", v.Artifacts)
      .member("verifySha256", v.VerifySHA256)
      .endObject();
}
Status fromJSON(const Value& j, ArtifactPrepareRequest& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "ArtifactPrepareRequest");
  r.field("namespace", v.Namespace)
      .field("storagePath", v.StoragePath)
      .field("artifacts", v.Artifacts)
      .field("verifySha256", v.VerifySHA256);
  return r.finish();
}

void toJSON(Writer& w, const ArtifactFileProgress& v) {
  w.beginObject()
      .member("role", v.Role)
      .member("name", v.Name)
      .member("status", v.Status)
      .member("downloadedBytes", v.DownloadedBytes)
      .member("totalBytes", v.TotalBytes)
      .member("progress", v.Progress)
      .endObject();
}
Status fromJSON(const Value& j, ArtifactFileProgress& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "ArtifactFileProgress");
  r.field("role", v.Role)
      .field("name", v.Name)
      .field("status", v.Status)
      .field("downloadedBytes", v.DownloadedBytes)
      .field("totalBytes", v.TotalBytes)
      .field("progress", v.Progress);
  return r.finish();
}

void toJSON(Writer& w, const ArtifactPrepareResponse& v) {
  w.beginObject()
      .member("jobId", v.JobID)
      .member("status", v.Status)
      .memberOmitEmpty("phase", v.Phase)
      .member("root", v.Root)
      .member("progress", v.Progress)
      .memberOmitEmpty("currentBytes", v.CurrentBytes)
      .memberOmitEmpty("totalBytes", v.TotalBytes)
      .memberOmitEmpty("speedBytesPerSecond", v.SpeedBytesPerSecond)
      .memberOmitEmpty("etaSeconds", v.ETASeconds)
      .memberOmitEmpty("estimated", v.Estimated)
      .memberOmitEmpty("totalFiles", v.TotalFiles)
      .memberOmitEmpty("completedFiles", v.CompletedFiles)
      .memberOmitEmpty("currentFile", v.CurrentFile)
      .memberOmitEmpty("currentFileIndex", v.CurrentFileIndex)
      .memberOmitEmpty("files", v.Files)
      .memberOmitEmpty("message", v.Message)
      .memberOmitEmpty("error", v.Error)
      .memberOmitEmpty("aria2Log", v.Aria2Log)
      .endObject();
}
Status fromJSON(const Value& j, ArtifactPrepareResponse& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "ArtifactPrepareResponse");
  r.field("jobId", v.JobID)
      .field("status", v.Status)
      .field("phase", v.Phase)
      .field("root", v.Root)
      .field("progress", v.Progress)
      .field("currentBytes", v.CurrentBytes)
      .field("totalBytes", v.TotalBytes)
      .field("speedBytesPerSecond", v.SpeedBytesPerSecond)
      .field("etaSeconds", v.ETASeconds)
      .field("estimated", v.Estimated)
      .field("totalFiles", v.TotalFiles)
      .field("completedFiles", v.CompletedFiles)
      .field("currentFile", v.CurrentFile)
      .field("currentFileIndex", v.CurrentFileIndex)
      .field("files", v.Files)
      .field("message", v.Message)
      .field("error", v.Error)
      .field("aria2Log", v.Aria2Log);
  return r.finish();
}

namespace {

void writeCacheArtifactMembers(Writer& w, const RuntimeCacheArtifact& v) {
  w.memberOmitEmpty("rank", v.Rank)
      .member("name", v.Name)
      .member("size", v.Size)
      .member("sha256", v.SHA256)
      .member("fingerprint", v.Fingerprint)
      .member("runtimeImageSha256", v.RuntimeImageSHA256)
      .member("layoutVersion", v.LayoutVersion);
}

void registerCacheArtifactFields(ObjectReader& r, RuntimeCacheArtifact& v) {
  r.field("rank", v.Rank)
      .field("name", v.Name)
      .field("size", v.Size)
      .field("sha256", v.SHA256)
      .field("fingerprint", v.Fingerprint)
      .field("runtimeImageSha256", v.RuntimeImageSHA256)
      .field("layoutVersion", v.LayoutVersion);
}

}  // namespace

void toJSON(Writer& w, const RuntimeCacheArtifact& v) {
  w.beginObject();
  writeCacheArtifactMembers(w, v);
  w.endObject();
}
Status fromJSON(const Value& j, RuntimeCacheArtifact& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "RuntimeCacheArtifact");
  registerCacheArtifactFields(r, v);
  return r.finish();
}

void toJSON(Writer& w, const RuntimeCacheLookupRequest& v) {
  w.beginObject()
      .member("storagePath", v.StoragePath)
      .member("serviceId", v.ServiceID)
      .member("fingerprint", v.Fingerprint)
      .member("runtimeImageSha256", v.RuntimeImageSHA256)
      .member("names", v.Names)
      .endObject();
}
Status fromJSON(const Value& j, RuntimeCacheLookupRequest& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "RuntimeCacheLookupRequest");
  r.field("storagePath", v.StoragePath)
      .field("serviceId", v.ServiceID)
      .field("fingerprint", v.Fingerprint)
      .field("runtimeImageSha256", v.RuntimeImageSHA256)
      .field("names", v.Names);
  return r.finish();
}

void toJSON(Writer& w, const RuntimeCacheLookupResponse& v) {
  w.beginObject().member("caches", v.Caches).endObject();
}
Status fromJSON(const Value& j, RuntimeCacheLookupResponse& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "RuntimeCacheLookupResponse");
  r.field("caches", v.Caches);
  return r.finish();
}

void toJSON(Writer& w, const CacheRestoreRequest& v) {
  w.beginObject()
      .member("storagePath", v.StoragePath)
      .member("serviceId", v.ServiceID)
      .member("name", v.Name)
      .member("size", v.Size)
      .member("sha256", v.SHA256)
      .member("fingerprint", v.Fingerprint)
      .member("runtimeImageSha256", v.RuntimeImageSHA256)
      .endObject();
}
Status fromJSON(const Value& j, CacheRestoreRequest& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "CacheRestoreRequest");
  r.field("storagePath", v.StoragePath)
      .field("serviceId", v.ServiceID)
      .field("name", v.Name)
      .field("size", v.Size)
      .field("sha256", v.SHA256)
      .field("fingerprint", v.Fingerprint)
      .field("runtimeImageSha256", v.RuntimeImageSHA256);
  return r.finish();
}

void toJSON(Writer& w, const CacheRestoreResponse& v) {
  w.beginObject()
      .member("name", v.Name)
      .member("size", v.Size)
      .member("restored", v.Restored)
      .memberOmitEmpty("reused", v.Reused)
      .endObject();
}
Status fromJSON(const Value& j, CacheRestoreResponse& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "CacheRestoreResponse");
  r.field("name", v.Name).field("size", v.Size).field("restored", v.Restored).field("reused", v.Reused);
  return r.finish();
}

void toJSON(Writer& w, const CacheExportRequest& v) {
  w.beginObject()
      .member("storagePath", v.StoragePath)
      .member("serviceId", v.ServiceID)
      .member("name", v.Name)
      .member("fingerprint", v.Fingerprint)
      .member("runtimeImageSha256", v.RuntimeImageSHA256)
      .endObject();
}
Status fromJSON(const Value& j, CacheExportRequest& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "CacheExportRequest");
  r.field("storagePath", v.StoragePath)
      .field("serviceId", v.ServiceID)
      .field("name", v.Name)
      .field("fingerprint", v.Fingerprint)
      .field("runtimeImageSha256", v.RuntimeImageSHA256);
  return r.finish();
}

void toJSON(Writer& w, const CacheExportResponse& v) {
  w.beginObject();
  writeCacheArtifactMembers(w, v.Artifact);
  w.member("exported", v.Exported).memberOmitEmpty("reused", v.Reused).endObject();
}
Status fromJSON(const Value& j, CacheExportResponse& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "CacheExportResponse");
  registerCacheArtifactFields(r, v.Artifact);
  r.field("exported", v.Exported).field("reused", v.Reused);
  return r.finish();
}

void toJSON(Writer& w, const HostErrorBody& v) {
  w.beginObject().member("detail", v.Detail).member("error", v.Error).endObject();
}
Status fromJSON(const Value& j, HostErrorBody& v, Mode mode, const Path& path) {
  ObjectReader r(j, mode, path, "HostErrorBody");
  r.field("detail", v.Detail).field("error", v.Error);
  return r.finish();
}

}  // namespace vz
