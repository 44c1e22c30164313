/*
 * Builds HTTP requests to the Host for its long jobs and turns the answers into typed responses.
 * Each request function makes one call on HostClient and passes the outcome to finish, which
 * returns either the decoded response or the error. The two GET polls go through doJSONWithRetry
 * and statusClient, while the start and cancel POSTs go through doJSONWithClient and client. The
 * detached cancels wrap the matching post function in a context of their own. Nothing is
 * remembered between calls, so the caller must keep the jobID, and for image loads the serial too.
 */
#include "host/jobs.h"

#include "base/http_client.h"

namespace vz {

namespace {

bool ok200(long s) { return s == 200; }
bool ok200or202(long s) { return s == 200 || s == 202; }

// The caller picks the accepted statuses through success, and T must be default-constructible
// because decoding fills an existing object. When decoding fails, out is dropped, so a partly
// filled response does not reach the caller.
template <class T, class Pred>
Result<T> finish(Result<HttpResponse> res, Pred success) {
  // This must come before *res below: dereferencing a Result that holds an error is undefined
  // behaviour.
  if (!res) return std::unexpected(res.error());
  T out;
  if (auto st = HostClient::decodeAnswer(*res, success, &out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

Result<ArtifactPrepareResponse> requestArtifactPreparation(const Context& ctx, HostClient& host,
                                                           std::string_view userID, std::string_view ns,
                                                           std::string_view storagePath,
                                                           const std::map<std::string, std::vector<ArtifactFile>>& artifacts,
                                                           bool verifySHA256) {
  ArtifactPrepareRequest body;
  body.Namespace = std::string(ns);
  body.StoragePath = std::string(storagePath);
  body.Artifacts = artifacts;
  body.VerifySHA256 = verifySHA256;
  auto res = host.doJSONWithClient(ctx, host.client(), "POST", host.hostPath("/artifacts/prepare"), json::encode(body),
                                   userID);
  return finish<ArtifactPrepareResponse>(std::move(res), ok200or202);
}

Result<ArtifactPrepareResponse> fetchArtifactPreparation(const Context& ctx, HostClient& host,
                                                         std::string_view userID, std::string_view jobID) {
  // jobID is escaped because a '/' inside it would otherwise add a path segment and address a
  // different route.
  auto res = host.doJSONWithRetry(ctx, host.statusClient(), "GET",
                                  host.hostPath("/artifacts/prepare/" + pathEscape(jobID)), std::nullopt, userID);
  return finish<ArtifactPrepareResponse>(std::move(res), ok200);
}

Result<ArtifactPrepareResponse> postArtifactPreparationCancel(const Context& ctx, HostClient& host,
                                                              std::string_view userID, std::string_view jobID) {
  auto res = host.doJSONWithClient(ctx, host.client(), "POST",
                                   host.hostPath("/artifacts/prepare/" + pathEscape(jobID) + "/cancel"), std::nullopt,
                                   userID);
  return finish<ArtifactPrepareResponse>(std::move(res), ok200);
}

Result<ImageLoadResponse> fetchImageLoad(const Context& ctx, HostClient& host, std::string_view serial,
                                         std::string_view userID, std::string_view jobID) {
  // serial and jobID are escaped separately before joining, so the slashes between the segments
  // stay separators.
  auto res = host.doJSONWithRetry(
      ctx, host.statusClient(), "GET",
      host.hostPath("/devices/" + pathEscape(serial) + "/images/load/" + pathEscape(jobID)), std::nullopt, userID);
  return finish<ImageLoadResponse>(std::move(res), ok200);
}

Result<ImageLoadResponse> postImageLoadCancel(const Context& ctx, HostClient& host, std::string_view serial,
                                              std::string_view userID, std::string_view jobID) {
  auto res = host.doJSONWithClient(
      ctx, host.client(), "POST",
      host.hostPath("/devices/" + pathEscape(serial) + "/images/load/" + pathEscape(jobID) + "/cancel"), std::nullopt,
      userID);
  return finish<ImageLoadResponse>(std::move(res), ok200);
}

Result<ArtifactPrepareResponse> cancelArtifactPreparationDetached(HostClient& host, std::string_view userID,
                                                                  std::string_view jobID) {
  // own is a named local so that its context outlives the whole call below, which blocks the
  // calling thread while it waits for the Host.
  ScopedContext own(withTimeout(Context::background(), kJobCancelTimeout));
  return postArtifactPreparationCancel(own.ctx(), host, userID, jobID);
}

Result<ImageLoadResponse> cancelImageLoadDetached(HostClient& host, std::string_view serial, std::string_view userID,
                                                  std::string_view jobID) {
  ScopedContext own(withTimeout(Context::background(), kJobCancelTimeout));
  return postImageLoadCancel(own.ctx(), host, serial, userID, jobID);
}

}  // namespace vz
