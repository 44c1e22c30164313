// The Host's long jobs: downloads from the artifact store onto the network
// drive (artifact preparation) and loads of an image archive into one device
// (image load). Start, poll and cancel; the loops that drive them live with
// the runtime artifacts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "host/host_client.h"
#include "host/host_messages.h"

namespace vz {

// POST /artifacts/prepare: 200 or 202 is success.
Result<ArtifactPrepareResponse> requestArtifactPreparation(const Context& ctx, HostClient& host,
                                                           std::string_view userID, std::string_view ns,
                                                           std::string_view storagePath,
                                                           const std::map<std::string, std::vector<ArtifactFile>>& artifacts,
                                                           bool verifySHA256);
// GET /artifacts/prepare/{job} with retries: 200 only.
Result<ArtifactPrepareResponse> fetchArtifactPreparation(const Context& ctx, HostClient& host,
                                                         std::string_view userID, std::string_view jobID);
// POST /artifacts/prepare/{job}/cancel: 200 only.
Result<ArtifactPrepareResponse> postArtifactPreparationCancel(const Context& ctx, HostClient& host,
                                                              std::string_view userID, std::string_view jobID);
// GET /devices/{sn}/images/load/{job} with retries: 200 only.
Result<ImageLoadResponse> fetchImageLoad(const Context& ctx, HostClient& host, std::string_view serial,
                                         std::string_view userID, std::string_view jobID);
// POST /devices/{sn}/images/load/{job}/cancel: 200 only.
Result<ImageLoadResponse> postImageLoadCancel(const Context& ctx, HostClient& host, std::string_view serial,
                                              std::string_view userID, std::string_view jobID);

// The time a cancel call gets of its own once the caller's context ended.
inline constexpr std::chrono::seconds kJobCancelTimeout{5};

// The cancel calls a job's caller sends once its own context has ended: under
// a fresh context of kJobCancelTimeout, since the ended one cannot carry them.
Result<ArtifactPrepareResponse> cancelArtifactPreparationDetached(HostClient& host, std::string_view userID,
                                                                  std::string_view jobID);
Result<ImageLoadResponse> cancelImageLoadDetached(HostClient& host, std::string_view serial, std::string_view userID,
                                                  std::string_view jobID);

}  // namespace vz
