// Bringing the pair up: rank 1 then rank 0, each deploy followed into the
// record, and the health wait on rank 0's model list.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include "product/product.h"
#include "base/paths.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "pipeline/compose.h"
#include "pipeline/pipeline.h"

namespace vz {

namespace {

using namespace std::chrono_literals;

constexpr auto kProgressInterval = 1s;
constexpr auto kHealthInterval = 2s;
constexpr auto kFailureDetailTimeout = 5s;
// A Host error recorded for a deploy that began this long before ours
// belongs to an earlier attempt.
constexpr std::int64_t kStaleDeployErrorSeconds = 30;

Error contextError(const Context& ctx) { return ctx.err().value_or(Error::canceled()); }

// The body of GET /v1/models of the OpenAI-compatible API.
struct ModelEntry {
  std::string ID;
};
struct ModelList {
  std::vector<ModelEntry> Data;
};

}  // namespace

template <>
struct json::Fields<ModelEntry> {
  static constexpr std::string_view typeName = "modelEntry";
  static constexpr auto list = std::tuple{json::member("id", &ModelEntry::ID)};
};
template <>
struct json::Fields<ModelList> {
  static constexpr std::string_view typeName = "modelList";
  static constexpr auto list = std::tuple{json::member("data", &ModelList::Data)};
};

namespace {

bool listsServedModel(const std::string& body) {
  ModelList list;
  if (!json::decode(body, list, json::Mode::lenient)) return false;
  for (const auto& m : list.Data) {
    if (m.ID == kServedModelID) return true;
  }
  return false;
}

// The detail of a probe whose exchange with the Host ended without an
// answer, made from the kind of failure: the HTTP client's text names the
// Host's address, which is nothing the user can act on. Nullopt for an error
// that came with an answer (the Host's own words, or an answer that does not
// decode), whose text is the detail.
std::optional<Error> unansweredProbe(const Error& e) {
  if (e.is(Code::deadline) || e.is(Code::timeout)) return Error("模型服务健康检查超时", e.code());
  if (e.is(Code::canceled)) return Error("模型服务健康检查已取消", e.code());
  if (e.is(Code::transport)) return Error("主项目无响应", e.code());
  return std::nullopt;
}

}  // namespace

Status Pipeline::startPairServices(const Context& ctx, const std::string& recordID, std::string_view userID,
                                   std::int64_t maxNumSeqs, std::int64_t contextLength,
                                   const std::vector<Device>& devices, std::string_view cacheDirectory) {
  if (devices.size() != 2) return std::unexpected(Error("启动模型服务需要两台Obrin"));
  if (!isPlainFileName(cacheDirectory)) return std::unexpected(Error("运行缓存目录无效"));

  for (const RankStartPlan& plan : kStartPlan) {
    const Device& device = devices[plan.deviceIndex];
    std::string iface(trimSpace(device.FabricInterface));
    if (!validInterfaceName(iface)) iface = std::string(kDefaultFabricInterface);
    auto fabric = fabricPair(devices, static_cast<int>(plan.rank));
    auto compose = composeForRankWithCacheSettings(
        maxNumSeqs, contextLength, plan.rank, cacheDirectory,
        RankAddresses{.ExpectedSerial = device.SerialNumber,
                      .ManagementIP = device.IP,
                      .MasterIP = devices[0].IP,
                      .FabricIP = fabric[0],
                      .FabricInterface = iface,
                      .FabricMasterIP = fabric[2],
                      .FabricPeerIP = fabric[1]});
    if (!compose) return std::unexpected(compose.error());

    const std::string label(plan.label);
    store_.reportProgress(recordID, {.stage = RecordStage::starting,
                                     .message = "启动 " + label + " 节点",
                                     .progress = plan.bandStart,
                                     .phaseProgress = 0});
    VZ_RETURN_IF_ERROR(markServiceDeployment(recordID, device.SerialNumber));

    const Time startedAt = clock_.now();
    DeployServiceRequest request;
    request.Compose = std::move(*compose);
    auto onProgress = [&](const HostServiceDeployStatus& s) {
      std::int64_t p = clampPercent(s.PhaseProgress > 0 ? s.PhaseProgress : s.Progress);
      const std::string_view hostStage = trimSpace(s.Stage);
      const StageWord stage = hostStage.empty() ? StageWord(RecordStage::starting) : StageWord::hostPhase(hostStage);
      std::string message(trimSpace(s.Message));
      if (message.empty()) message = "启动 " + label + " 节点";
      store_.reportProgress(recordID, {.stage = stage,
                                       .message = label + "：" + publicServiceText(message),
                                       .progress = plan.bandStart + p * plan.bandWidth / 100,
                                       .phaseProgress = p});
    };
    if (auto st = deployServiceWithProgress(ctx, device.SerialNumber, userID, onProgress, request); !st) {
      return std::unexpected(Error::wrap(
          fmt::format("{} 启动失败", label),
          Error::withCause(serviceFailureDetail(device.SerialNumber, userID, startedAt, st.error()), st.error())));
    }
    store_.reportProgress(recordID, {.stage = RecordStage::starting,
                                     .message = label + " 节点已启动",
                                     .progress = plan.bandStart + plan.bandWidth,
                                     .phaseProgress = 100});
  }
  return {};
}

Status Pipeline::deployServiceWithProgress(const Context& ctx, std::string_view serial, std::string_view userID,
                                           const DeployProgressCallback& callback,
                                           const DeployServiceRequest& request) {
  // The one-slot result of the deploy; `woken` ends the wait for the next
  // tick once the result is in.
  struct Slot {
    Mutex mu;
    std::optional<Status> result GUARDED_BY(mu);
  } slot;
  ScopedContext woken(withCancel(ctx));
  std::jthread deploy([&] {
    Status st = host_.deployService(ctx, serial, request, userID);
    {
      MutexLock lk(slot.mu);
      slot.result = std::move(st);
    }
    woken.cancel();
  });
  // The thread is joined on every way out: the exchange ends promptly with
  // ctx, so a cancelled deploy never outlives this call.
  auto report = [&] {
    auto status = fetchServiceProgress(ctx, serial, userID);
    if (status && callback) callback(*status);
  };
  // A progress read starts on each tick; a tick that comes while a read
  // still runs is skipped, not kept for later.
  Ticker ticker(clock_, woken.ctx(), kProgressInterval);
  std::uint64_t seen = 0;  // ticks before the last read ended
  for (;;) {
    if (ctx.done()) return std::unexpected(contextError(ctx));
    std::optional<Status> result;
    {
      MutexLock lk(slot.mu);
      result = slot.result;
    }
    if (result) {
      report();
      return *result;
    }
    if (!ticker.waitPast(seen, woken.ctx())) continue;
    auto status = fetchServiceProgress(ctx, serial, userID);
    seen = ticker.ticks();
    if (status && callback) callback(*status);
  }
}

Result<HostServiceDeployStatus> Pipeline::fetchServiceProgress(const Context& ctx, std::string_view serial,
                                                               std::string_view userID) {
  return host_.serviceProgress(ctx, serial, userID);
}

Status Pipeline::markServiceDeployment(const std::string& recordID, std::string_view serial) {
  return store_.addServiceDevice(recordID, serial);
}

std::string Pipeline::serviceFailureDetail(std::string_view serial, std::string_view userID,
                                           const Time& deployStartedAt, const std::optional<Error>& deployError) {
  ScopedContext own(clock_.withTimeout(Context::background(), kFailureDetailTimeout));
  auto status = fetchServiceProgress(own.ctx(), serial, userID);
  if (status && !isBlank(status->Error) &&
      (status->StartedAt == 0 || status->StartedAt >= deployStartedAt.unixSeconds() - kStaleDeployErrorSeconds)) {
    return publicServiceText(status->Error);
  }
  if (deployError) return publicServiceText(deployError->text());
  return "模型服务启动失败";
}

Result<HealthResponse> Pipeline::askHealth(const Context& ctx, std::string_view serial, std::string_view userID) {
  return host_.serviceHealth(ctx, serial, userID);
}

Status Pipeline::probeServing(const Context& ctx, std::string_view serial, std::string_view userID) {
  auto answer = askHealth(ctx, serial, userID);
  if (!answer) {
    if (auto unanswered = unansweredProbe(answer.error())) return std::unexpected(*unanswered);
    return std::unexpected(Error(publicServiceText(answer.error().text()), answer.error().code()));
  }
  if (answer->Healthy && listsServedModel(answer->Body)) return {};
  if (!isBlank(answer->Error)) return std::unexpected(Error(publicServiceText(answer->Error)));
  if (answer->Healthy) return std::unexpected(Error(fmt::format("模型列表中没有 {}", kServedModelID)));
  if (answer->StatusCode != 0) return std::unexpected(Error(fmt::format("模型服务返回 HTTP {}", answer->StatusCode)));
  return std::unexpected(Error("模型服务无响应"));
}

Status Pipeline::waitHealthy(const Context& ctx, std::string_view serial, std::string_view userID) {
  std::optional<Error> lastProbe;
  for (;;) {
    auto answer = askHealth(ctx, serial, userID);
    if (answer) {
      lastProbe.reset();
      if (answer->Healthy && listsServedModel(answer->Body)) return {};
    } else if (!answer.error().isContextEnd()) {
      // A probe cut short by the context's end is no answer of the Host:
      // the last probe that ended on its own is the one reported.
      lastProbe = answer.error();
    }
    if (!clock_.sleep(ctx, kHealthInterval)) {
      Error end = contextError(ctx);
      if (lastProbe) {
        return std::unexpected(Error::withCause(fmt::format("{} (last probe: {})", end.text(), lastProbe->text()), end));
      }
      return std::unexpected(end);
    }
  }
}

}  // namespace vz
