/*
 * Builds the compose YAML that starts one of the two vLLM ranks, by filling a fixed template with
 * checked values. composeForRankWithCacheSettings trims its input, fills in defaults, rejects bad
 * addresses and names, and passes a map of values to fillTemplate, which compares map and template
 * before it writes any output. fabricPair serves callers that need the three fabric addresses of a
 * rank. The choice of network falls later, in the script on the device: it takes the 25 Gb/s
 * fabric when the peer answers there and falls back to the management interface otherwise. Nothing
 * here keeps state between calls.
 */
#include "pipeline/compose.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/paths.h"
#include "product/product.h"
#include "base/strings.h"
#include "catalog/settings.h"

namespace vz {

namespace {

// The image's model directory holds this file once the model is complete.
constexpr std::string_view kCompletionMarker = ".velkar-vision-complete";
// The script counts the regular files matching /model/model-*.safetensors, leaving out symbolic
// links, and exits unless the count equals this number. An image whose model is split differently
// needs a new value here, or both ranks refuse to start.
constexpr std::int64_t kWeightShards = 48;
// Goes to --max-num-batched-tokens and limits the tokens vLLM schedules in one step. It is fixed
// for both ranks, while the sequence count and context length come from the caller.
constexpr std::int64_t kMaxBatchedTokens = 512;
// 8 * 1024 * 1024 * 1024 bytes. vLLM takes this explicit size for the KV cache instead of deriving
// one from --gpu-memory-utilization. The value exceeds 32 bits, so it has to stay a 64-bit integer
// through formatting.
constexpr std::int64_t kKVCacheBytes = 8589934592;  // 8 GiB
// Both ranks must be given the same port, since they meet at the master address on it. The
// container uses host networking, so the port has to be free on the device itself and must differ
// from the API port.
constexpr std::int64_t kDistributedMasterPort = 29679;

// The rank document. Formatting replaces each placeholder "%{name}" by the
// value of that name (see composeForRankWithCacheSettings) and "%%" by "%".
// The compose runner on the device then turns "$$" into "$" and substitutes
// ${FNC_AGENT_CACHE_DIR}; every other "$" of the script is therefore
// written "$$".
constexpr std::string_view kRankTemplate = R"TEMPLATE(
services:
  model:
    image: "%{image}"
    pull_policy: never
    container_name: "velkar-zax-rank%{rank}"
    restart: unless-stopped
    runtime: nvidia
    network_mode: host
    ipc: host
    shm_size: "8gb"
    init: true
    cap_add:
      - IPC_LOCK
      - NET_ADMIN
    security_opt:
      - label=disable
    ulimits:
      memlock:
        soft: -1
        hard: -1
      stack:
        soft: 67108864
        hard: 67108864
      nofile:
        soft: 1048576
        hard: 1048576
    volumes:
      - "${FNC_AGENT_CACHE_DIR}/%{cacheDir}/cache:/cache:rw"
      - "${FNC_AGENT_CACHE_DIR}/%{cacheDir}/triton:/cache/triton:rw"
      - "${FNC_AGENT_CACHE_DIR}/%{cacheDir}/nv:/cache/nv:rw"
      - /usr/bin/ip:/host-tools/ip:ro
      - /usr/bin/ping:/host-tools/ping:ro
      - /usr/sbin/ethtool:/host-tools/ethtool:ro
      - /lib/aarch64-linux-gnu/libmnl.so.0:/lib/aarch64-linux-gnu/libmnl.so.0:ro
      - /lib/aarch64-linux-gnu/libbpf.so.1:/lib/aarch64-linux-gnu/libbpf.so.1:ro
    environment:
      EXPECTED_SERIAL: "%{expectedSerial}"
      NODE_RANK: "%{rank}"
      EXPECTED_MANAGEMENT_IP: "%{managementIP}"
      MASTER_ADDR: "%{masterIP}"
      EXPECTED_FABRIC_IP: "%{fabricIP}"
      EXPECTED_FABRIC_PEER_IP: "%{fabricPeerIP}"
      FABRIC_INTERFACE: "%{fabricInterface}"
      FABRIC_MASTER_ADDR: "%{fabricMasterIP}"
      HF_HOME: /cache/huggingface
      HF_HUB_OFFLINE: "1"
      TRANSFORMERS_OFFLINE: "1"
      XDG_CACHE_HOME: /cache
      VLLM_CACHE_ROOT: /cache/vllm
      FLASHINFER_WORKSPACE_BASE: /cache
      FLASHINFER_MOE_EP_KNOB_CACHE: /cache/.cache/flashinfer/moe_ep_knob_cache.json
      PYTHONPATH: /cache/python
      TRITON_CACHE_DIR: /cache/triton
      TILELANG_CACHE_DIR: /cache/tilelang
      TORCHINDUCTOR_CACHE_DIR: /cache/torchinductor
      CUDA_CACHE_PATH: /cache/nv/ComputeCache
      VLLM_NO_USAGE_STATS: "1"
      PYTHONUNBUFFERED: "1"
      TOKENIZERS_PARALLELISM: "false"
      VLLM_USE_BREAKABLE_CUDAGRAPH: "1"
      VLLM_USE_DEEP_GEMM: "0"
      VLLM_MOE_USE_DEEP_GEMM: "0"
      VLLM_DEEP_GEMM_WARMUP: skip
      VLLM_ALLREDUCE_USE_FLASHINFER: "0"
      VLLM_FLASHINFER_AUTOTUNE_DISTRIBUTED_SYNC: "0"
      VLLM_SPARSE_INDEXER_MAX_LOGITS_MB: "64"
      NCCL_IB_DISABLE: "1"
      NCCL_NET: Socket
      NCCL_SOCKET_FAMILY: AF_INET
      NCCL_SOCKET_NTHREADS: "1"
      NCCL_NSOCKS_PERTHREAD: "2"
      NCCL_IGNORE_CPU_AFFINITY: "1"
      NCCL_NVLS_ENABLE: "0"
      NCCL_CUMEM_ENABLE: "0"
      NCCL_DEBUG: INFO
      NCCL_DEBUG_SUBSYS: INIT,NET,GRAPH
      NCCL_TOPO_DUMP_FILE: /cache/nccl-topology-rank-%{rank}.xml
      NCCL_GRAPH_DUMP_FILE: /cache/nccl-graph-rank-%{rank}.xml
    entrypoint: ["/usr/bin/bash", "-euc"]
    command:
      - |
        # The model ships inside the image; refuse to start on an incomplete copy.
        if [ ! -d /model ]; then
          echo "model directory /model is missing" >&2
          exit 1
        fi
        for required in /model/%{completionMarker} /model/config.json /model/inference/config.json; do
          if [ ! -s "$$required" ]; then
            echo "model file $$required is missing or empty" >&2
            exit 1
          fi
        done
        expected_shards=%{weightShards}
        shards=0
        for shard in /model/model-*.safetensors; do
          if [ -f "$$shard" ] && [ ! -L "$$shard" ]; then
            shards=$$((shards + 1))
          fi
        done
        if [ "$$shards" -ne "$$expected_shards" ]; then
          echo "model has $$shards weight shards in /model, expected $$expected_shards" >&2
          exit 1
        fi

        expected_management_ip="$${EXPECTED_MANAGEMENT_IP}"
        master_addr="$${MASTER_ADDR}"
        expected_fabric_ip="$${EXPECTED_FABRIC_IP}"
        expected_fabric_peer_ip="$${EXPECTED_FABRIC_PEER_IP}"
        fabric_interface="$${FABRIC_INTERFACE}"
        fabric_master_addr="$${FABRIC_MASTER_ADDR}"
        node_rank="$${NODE_RANK}"

        # The management interface is the one that holds the expected address,
        # and the route to the master must leave from that address.
        management_interface=$$(python3 - "$$expected_management_ip" "$$master_addr" <<'PY'
        import fcntl
        import socket
        import struct
        import sys

        expected, master = sys.argv[1], sys.argv[2]
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.connect((master, 9))
            source = probe.getsockname()[0]
        finally:
            probe.close()
        if source != expected:
            sys.exit(f"management route source {source} does not match {expected}")
        query = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            for _, name in socket.if_nameindex():
                request = struct.pack("256s", name.encode()[:15])
                try:
                    reply = fcntl.ioctl(query.fileno(), 0x8915, request)
                except OSError:
                    continue
                if socket.inet_ntoa(reply[20:24]) == expected:
                    print(name)
                    sys.exit(0)
        finally:
            query.close()
        sys.exit(f"management interface for {expected} was not found")
        PY
        )
        if [ -z "$$management_interface" ]; then
          echo "management interface for $$expected_management_ip is empty" >&2
          exit 1
        fi

        ip_tool=/host-tools/ip
        ethtool_tool=/host-tools/ethtool
        ping_tool=/host-tools/ping
        if [ ! -x "$$ping_tool" ]; then
          ping_tool=ping
        fi

        # A rail is a fabric port that exists, has a carrier and runs at 25 Gb/s.
        rail_ready() {
          [ -e "/sys/class/net/$$1" ] &&
            [ "$$(cat "/sys/class/net/$$1/carrier" 2>/dev/null || true)" = "1" ] &&
            [ "$$(cat "/sys/class/net/$$1/speed" 2>/dev/null || true)" = "25000" ]
        }

        fabric_ping() {
          "$$ping_tool" -I "$$fabric_interface" "$$@" >/dev/null 2>&1
        }

        # Prints the one other address of the fabric /24 that answers, or nothing.
        discover_fabric_peer() {
          local network="$${fabric_ip%%.*}"
          local attempt host launched neighbours candidate
          local -a candidates
          for attempt in 1 2 3; do
            launched=0
            for ((host = 1; host <= 254; host++)); do
              if [ "$$network.$$host" = "$$fabric_ip" ]; then
                continue
              fi
              fabric_ping -c 1 -W 1 "$$network.$$host" &
              launched=$$((launched + 1))
              if [ "$$launched" -ge 32 ]; then
                wait
                launched=0
              fi
            done
            wait
            neighbours=$$("$$ip_tool" -4 neigh show dev "$$fabric_interface" 2>/dev/null |
              awk '$$NF != "FAILED" && $$NF != "INCOMPLETE" { print $$1 }' | sort -u || true)
            candidates=()
            for candidate in $$neighbours; do
              if [ "$${candidate%%.*}" = "$$network" ] && [ "$$candidate" != "$$fabric_ip" ] &&
                fabric_ping -c 1 -W 1 "$$candidate"; then
                candidates+=("$$candidate")
              fi
            done
            if [ "$${#candidates[@]}" -eq 1 ]; then
              printf '%%s\n' "$${candidates[0]}"
              return 0
            fi
            if [ "$$attempt" -lt 3 ]; then
              sleep "$$attempt"
            fi
          done
          return 0
        }

        socket_interface="$$management_interface"
        socket_master="$$master_addr"
        fabric_usable=0
        if rail_ready "$$fabric_interface"; then
          fabric_ip=""
          fabric_prefix=""
          fabric_cidr=""
          while read -r _ _ family cidr _; do
            if [ "$$family" = "inet" ]; then
              fabric_cidr="$$cidr"
              break
            fi
          done < <("$$ip_tool" -4 -o addr show dev "$$fabric_interface" scope global 2>/dev/null || true)
          if [ -n "$$fabric_cidr" ]; then
            fabric_ip="$${fabric_cidr%%/*}"
            fabric_prefix="$${fabric_cidr#*/}"
          fi
          if [ -n "$$expected_fabric_ip" ] && [ "$$fabric_ip" != "$$expected_fabric_ip" ]; then
            fabric_ip=""
          fi
          fabric_peer="$$expected_fabric_peer_ip"
          fabric_master="$$fabric_master_addr"
          if [ -n "$$fabric_ip" ] && [ "$$fabric_prefix" = "24" ]; then
            if [ -z "$$fabric_peer" ]; then
              fabric_peer=$$(discover_fabric_peer)
            fi
            if [ -z "$$fabric_master" ]; then
              if [ "$$node_rank" = "0" ]; then
                fabric_master="$$fabric_ip"
              else
                fabric_master="$$fabric_peer"
              fi
            fi
          fi
          if [ -n "$$fabric_ip" ] && [ -n "$$fabric_peer" ] && [ -n "$$fabric_master" ] &&
            fabric_ping -c 3 -W 2 "$$fabric_peer"; then
            fabric_usable=1
            socket_interface="$$fabric_interface"
            socket_master="$$fabric_master"
          fi
        fi

        # Interrupt coalescing of the fabric cards, tuned for small NCCL messages.
        if [ "$$fabric_usable" = "1" ]; then
          rails=("$$fabric_interface")
          for rail in mgbe0_0 mgbe1_0 mgbe2_0 mgbe3_0; do
            if [ "$$rail" != "$$fabric_interface" ] && rail_ready "$$rail"; then
              rails+=("$$rail")
            fi
          done
          if [ -x "$$ethtool_tool" ]; then
            for rail in "$${rails[@]}"; do
              "$$ip_tool" link set dev "$$rail" down || true
            done
            for rail in "$${rails[@]}"; do
              if ! "$$ethtool_tool" -C "$$rail" rx-usecs 6 rx-frames 1 tx-usecs 32 tx-frames 1; then
                fabric_usable=0
              fi
            done
            for rail in "$${rails[@]}"; do
              "$$ip_tool" link set dev "$$rail" up || true
            done
            deadline=$$((SECONDS + 15))
            for rail in "$${rails[@]}"; do
              while [ "$$(cat "/sys/class/net/$$rail/carrier" 2>/dev/null || true)" != "1" ]; do
                if [ "$$SECONDS" -ge "$$deadline" ]; then
                  fabric_usable=0
                  break
                fi
                sleep 1
              done
              if [ "$$(cat "/sys/class/net/$$rail/speed" 2>/dev/null || true)" != "25000" ]; then
                fabric_usable=0
              fi
            done
          fi
        fi

        if [ "$$fabric_usable" = "1" ]; then
          export NCCL_SOCKET_IFNAME="=$$socket_interface"
          export GLOO_SOCKET_IFNAME="$$socket_interface"
          master_addr="$$socket_master"
          echo "使用 25Gb MGBE: $$socket_interface, master=$$master_addr" >&2
        else
          export NCCL_SOCKET_IFNAME="=$$management_interface"
          export GLOO_SOCKET_IFNAME="$$management_interface"
          echo "MGBE 25Gb 链路不可用，回退管理网接口 $$management_interface" >&2
        fi
        export MASTER_ADDR="$$master_addr"

        exec /usr/local/bin/vllm-thor-cuda-preload vllm serve /model \
          --host 0.0.0.0 \
          --port %{apiPort} \
          --served-model-name %{servedModel} \
          --trust-remote-code \
          --tokenizer-mode deepseek_v4 \
          --max-model-len %{contextLength} \
          --hf-overrides '{"architectures":["DeepseekV4ForConditionalGeneration"],"is_mm_prefix_lm":true}' \
          --limit-mm-per-prompt '{"image":100,"video":0}' \
          --max-num-seqs %{maxNumSeqs} \
          --max-num-batched-tokens %{maxBatchedTokens} \
          --no-enable-prefix-caching \
          --load-format safetensors \
          --safetensors-load-strategy lazy \
          --gpu-memory-utilization 0.90 \
          --kv-cache-dtype fp8 \
          --kv-cache-memory-bytes %{kvCacheBytes} \
          --attention-backend FLASHMLA_SPARSE_VELKAR \
          --linear-backend cutlass \
          --moe-backend marlin \
          --compilation-config '{"cudagraph_mode":"FULL_DECODE_ONLY","cudagraph_capture_sizes":[1,2,4],"cudagraph_num_of_warmups":1}' \
          --distributed-executor-backend mp \
          --tensor-parallel-size 2 \
          --pipeline-parallel-size 1 \
          --enable-expert-parallel \
          --enable-ep-weight-filter \
          --all2all-backend allgather_reducescatter \
          --nnodes 2 \
          --master-addr "$$master_addr" \
          --master-port %{masterPort} \
          --distributed-timeout-seconds 1800 \
          --node-rank %{rank} \
          --enable-auto-tool-choice \
          --tool-call-parser deepseek_v4 \
          --reasoning-parser deepseek_v4 \
          --speculative-config '{"method":"dspark","num_speculative_tokens":3,"draft_sample_method":"probabilistic","moe_backend":"marlin"}'%{headless}
    %{healthCheck}
    logging:
      driver: local
      options:
        max-size: "100m"
        max-file: "3"
)TEMPLATE";

// The block that follows the command: rank 0's probe of the model list, or
// no health check for the headless rank 1.
std::string healthCheckBlock(std::int64_t rank) {
  // The placeholder stands at an indentation of four in the template, so the first line of either
  // block carries no indentation and the following lines carry their full six spaces. Changing the
  // indentation in the template means changing it here too.
  if (rank != 0) {
    return "healthcheck:\n"
           "      disable: true";
  }
  // curl gives up after 5 seconds, before the 10 second timeout of the probe. Failures in the
  // first 45 minutes do not count against the retries, which leaves time to load the weights;
  // after that 180 failures in a row, 30 seconds apart or about 90 minutes, mark the container
  // unhealthy. The text goes into the document without quotedValue, so it must already be valid
  // YAML and hold no single "$".
  return fmt::format(
      "healthcheck:\n"
      "      test: [\"CMD-SHELL\", \"curl -fsS --max-time 5 http://127.0.0.1:{}/v1/models >/dev/null\"]\n"
      "      interval: 30s\n"
      "      start_interval: 5s\n"
      "      timeout: 10s\n"
      "      retries: 180\n"
      "      start_period: 45m",
      kModelAPIPort);
}

// For values the caller supplied and can correct; templateError is for a template and value map
// that do not fit together.
Error invalid(std::string text) { return Error(std::move(text), Code::invalid); }
// The code is unknown rather than invalid because no caller input to the rank document leads here:
// the template and the names of its values are both fixed in the code.
Error templateError(std::string text) { return Error("compose template: " + std::move(text), Code::unknown); }

// Text for a double-quoted YAML scalar that the compose runner reads back
// as it was: backslash, quote and control characters escaped for YAML, and
// "$" doubled so that the runner does not substitute it. Addresses and
// interface names pass unchanged; only a serial number or cache directory
// with such characters is changed.
std::string quotedValue(std::string_view s) {
  // Works byte by byte and adds no surrounding quotes; the template supplies them.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The unsigned copy is for the range test below. Where char is signed, a UTF-8 byte such as
    // 0xC3 is negative and would pass as a control character.
    auto b = static_cast<unsigned char>(c);
    // Both characters have a meaning inside YAML double quotes, so a serial of a"b is written a\"b
    // and read back as a"b.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '$') {
      // Two layers read the value. YAML leaves "$" alone, but the compose runner would take "$B"
      // in "A$B" for a variable; "A$$B" reaches the container as "A$B".
      out += "$$";
    } else if (b < 0x20 || b == 0x7F) {
      // Two hex digits with a leading zero, as the YAML escape requires: a line feed becomes \x0A.
      // Left raw, it would be folded into a space.
      out += fmt::format("\\x{:02X}", b);
    } else {
      // Bytes from 0x80 up also come through here, so multi-byte UTF-8 characters stay whole.
      out += c;
    }
  }
  return out;
}

// The dotted-quad form of an IPv4 address or an IPv4-mapped IPv6 address.
std::optional<std::string> ipv4Text(std::string_view text) {
  // inet_pton reads up to a terminating NUL, which a string_view does not promise; hence the copy.
  std::string s(text);
  unsigned char v4[4];
  // inet_pton returns 1 only for a complete, well-formed address, so any other result means trying
  // the text as IPv6.
  if (::inet_pton(AF_INET, s.c_str(), v4) != 1) {
    unsigned char v6[16];
    if (::inet_pton(AF_INET6, s.c_str(), v6) != 1) return std::nullopt;
    // A mapped address is ten zero bytes, two 0xFF bytes and then the IPv4 address. A native IPv6
    // address fails one of these tests and gives no result.
    for (int i = 0; i < 10; ++i) {
      if (v6[i] != 0) return std::nullopt;
    }
    if (v6[10] != 0xFF || v6[11] != 0xFF) return std::nullopt;
    for (int i = 0; i < 4; ++i) v4[i] = v6[12 + i];
  }
  // Writing the text anew from the bytes gives each address one spelling, which lets fabricPair
  // compare addresses as strings. fmt prints an unsigned char as a number, not as a character.
  return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
}

}  // namespace

// Accepts bare addresses only: a host name, a port, brackets or surrounding blanks make it fail,
// so callers trim first.
bool parsesAsIP(std::string_view text) {
  std::string s(text);
  // Sized for the larger of the two address families, 16 bytes, so that it can take either result.
  // Only the return codes matter; the bytes are discarded.
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The view refers to a string constant and stays valid for the life of the program. The text
// begins with a line feed, which composeForRankWithCacheSettings trims from the finished document.
std::string_view rankComposeTemplate() { return kRankTemplate; }

namespace {

// Calls f(name, offset) for each placeholder of text, in order; fails on a
// "%" that starts neither "%%" nor a closed "%{name}" with a name of ASCII
// letters and digits.
template <class F>
Status forEachPlaceholder(std::string_view text, F&& f) {
  // The loop header does not advance past a match; each path through the body must move "at"
  // beyond what it has read, or the same "%" would be found again.
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at)) {
    // This check also lets fillTemplate read the character after each "%" without a bounds check
    // of its own.
    if (at + 1 >= text.size()) return std::unexpected(templateError("text ends with a lone %"));
    if (text[at + 1] == '%') {
      // Skipping both characters keeps the second "%" from opening a placeholder: "%%{x}" is a
      // literal "%" followed by "{x}". The script depends on this for shell expansions such as
      // "%%.*", which becomes "%.*".
      at += 2;
      continue;
    }
    if (text[at + 1] != '{') {
      return std::unexpected(templateError(fmt::format("unknown placeholder %{} at offset {}", text[at + 1], at)));
    }
    const std::size_t close = text.find('}', at + 2);
    if (close == std::string_view::npos) {
      return std::unexpected(templateError(fmt::format("placeholder at offset {} is not closed", at)));
    }
    // For "%{rank}" at offset 0, close is 6 and the name is the 4 characters from offset 2.
    const std::string_view name = text.substr(at + 2, close - at - 2);
    // The character test also catches a forgotten brace. The search for "}" may then stop at one
    // much further on, and the text in between nearly always holds a blank, quote or line feed,
    // which is refused here.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (!plain) return std::unexpected(templateError(fmt::format("placeholder at offset {} has no plain name", at)));
    // Runs before the rest of the text has been checked, so f may already have been called for
    // earlier placeholders when the walk fails.
    f(name, at);
    at = close + 1;
  }
  return {};
}

}  // namespace

std::size_t countTemplatePlaceholders(std::string_view text) {
  std::size_t count = 0;
  // A count reached before the error is dropped, so a partly valid text also gives 0. Repeated
  // names count each time they occur.
  if (!forEachPlaceholder(text, [&](std::string_view, std::size_t) { ++count; })) return 0;
  return count;
}

// Works in two passes: the first checks the syntax and matches names in both directions, the
// second writes. The second relies on the first and does not repeat its checks, so the two must
// agree on what a placeholder is.
Result<std::string> fillTemplate(std::string_view text, const TemplateValues& values) {
  // A set, because a name may occur many times: "rank" fills the container name, the environment,
  // two file names and the command line.
  std::set<std::string_view> used;
  std::optional<Error> missing;
  VZ_RETURN_IF_ERROR(forEachPlaceholder(text, [&](std::string_view name, std::size_t) {
    if (values.find(name) == values.end()) {
      // The callback cannot stop the walk, so only the first missing name is kept. A syntax error
      // later in the text takes precedence over it.
      if (!missing) missing = templateError(fmt::format("placeholder {} has no value", name));
    } else {
      used.insert(name);
    }
  }));
  if (missing) return std::unexpected(*missing);
  // Catches a placeholder that was removed or renamed in the template while its value stayed
  // behind. The map is sorted, so the first unused name in alphabetical order is reported.
  for (const auto& [name, value] : values) {
    if (!used.contains(name)) return std::unexpected(templateError(fmt::format("value {} has no placeholder", name)));
  }
  std::string out;
  // An estimate that spares most reallocations; longer values simply make the string grow.
  out.reserve(text.size() + 512);
  std::size_t from = 0;
  // "from" marks the first character not yet copied. With rank 1, "a%{rank}b%%" copies "a", writes
  // "1" and moves to 8, copies "b", writes "%" and moves to 11, giving "a1b%". Inserted values are
  // not searched again, so a "%" inside a value stays as it is.
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', from)) {
    out.append(text.substr(from, at - from));
    if (text[at + 1] == '%') {
      out += '%';
      from = at + 2;
      continue;
    }
    const std::size_t close = text.find('}', at + 2);
    // The lookup cannot miss, since a name without a value has already led to a return above.
    const TemplateValue& value = values.find(text.substr(at + 2, close - at - 2))->second;
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
      out += fmt::format("{}", *n);
    } else {
      out += std::get<std::string>(value);
    }
    from = close + 1;
  }
  // Copies what follows the last placeholder, or the whole text if it has no "%". When the text
  // ends in a placeholder, "from" equals its size and nothing is added.
  out.append(text.substr(from));
  return out;
}

bool validInterfaceName(std::string_view name) {
  // Linux keeps interface names in 16 bytes including the terminating NUL, which leaves 15
  // characters.
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    // Spelled-out ranges do not depend on the locale, as isalnum would. Blanks, quotes, "$" and
    // "/" are refused, which matters because the script puts the name into paths below
    // /sys/class/net.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::array<std::string, 3> fabricPair(const std::vector<Device>& devices, int rank) {
  // Must come before any indexing, because rank is used as an index below. The empty result is an
  // array of three empty strings, which the script takes as a request to find the addresses
  // itself.
  if (devices.size() != 2 || (rank != 0 && rank != 1)) return {};
  std::array<std::string, 2> texts;
  for (std::size_t i = 0; i < 2; ++i) {
    std::optional<std::string> text = ipv4Text(trimSpace(devices[i].FabricIP));
    // One unusable address blanks all three results, so a caller never gets half a pair.
    if (!text) return {};
    texts[i] = std::move(*text);
  }
  if (texts[0] == texts[1]) return {};
  return {texts[rank], texts[1 - rank], texts[0]};
}

Result<std::string> composeForRankWithCacheSettings(std::int64_t maxNumSeqs, std::int64_t contextLength,
                                                    std::int64_t rank, std::string_view cacheDirectory,
                                                    const RankAddresses& addresses) {
  // Checked first because everything below treats rank as one of two cases: the health check, the
  // headless flag and the default serial.
  if (rank != 0 && rank != 1) return std::unexpected(invalid("rank must be 0 or 1"));
  VZ_RETURN_IF_ERROR(validateSettings(maxNumSeqs, contextLength));

  std::string_view cacheDir = trimSpace(cacheDirectory);
  // The name becomes one path component in the three cache mounts. A separator or ".." would make
  // them point outside the directory meant for this cache.
  if (!isPlainFileName(cacheDir)) return std::unexpected(invalid("runtime cache directory is invalid"));

  auto trimmed = [](const std::string& v) { return std::string(trimSpace(v)); };
  // The values are matched to the fields by position and all are strings, so a changed order in
  // RankAddresses would still compile and silently swap addresses.
  RankAddresses a{trimmed(addresses.ExpectedSerial), trimmed(addresses.ManagementIP),   trimmed(addresses.MasterIP),
                  trimmed(addresses.FabricIP),       trimmed(addresses.FabricInterface), trimmed(addresses.FabricMasterIP),
                  trimmed(addresses.FabricPeerIP)};
  if (a.ExpectedSerial.empty()) a.ExpectedSerial = fmt::format("rank{}", rank);
  // Must precede the next line, which copies the management address into a blank master address.
  // With both blank, both become 127.0.0.1.
  if (a.ManagementIP.empty()) a.ManagementIP = kDefaultManagementIP;
  if (a.MasterIP.empty()) a.MasterIP = a.ManagementIP;

  // Runs after the defaults, so neither address can be blank here and a failure means that a given
  // address was malformed.
  if (!parsesAsIP(a.ManagementIP) || !parsesAsIP(a.MasterIP)) {
    return std::unexpected(invalid("management and master addresses must be valid IP addresses"));
  }
  // The three fabric addresses may stay blank, unlike the two above. The script then reads the
  // device's own address from the interface, searches the /24 for the peer, and takes the master
  // to be its own address on rank 0 or the peer on rank 1.
  if (!a.FabricIP.empty() && !parsesAsIP(a.FabricIP)) {
    return std::unexpected(invalid("fabric address must be a valid IP address"));
  }
  if (!a.FabricMasterIP.empty() && !parsesAsIP(a.FabricMasterIP)) {
    return std::unexpected(invalid("fabric master address must be a valid IP address"));
  }
  if (!a.FabricPeerIP.empty() && !parsesAsIP(a.FabricPeerIP)) {
    return std::unexpected(invalid("fabric peer address must be a valid IP address"));
  }
  if (!a.FabricInterface.empty() && !validInterfaceName(a.FabricInterface)) {
    return std::unexpected(invalid("fabric interface name is invalid"));
  }
  // A default that names no existing interface does no harm: the script tests for presence,
  // carrier and speed, and uses the management network if a test fails.
  if (a.FabricInterface.empty()) a.FabricInterface = kDefaultFabricInterface;

  // Names here and placeholders in kRankTemplate must match exactly, so add or remove them in both
  // places. quotedValue is for values inside double quotes; those placed in the script's block
  // scalar go in plain, because YAML resolves no escapes there. The headless value brings its own
  // leading blank, as its placeholder directly follows the last argument; for rank 0 it is empty
  // and leaves the command unchanged.
  const TemplateValues values = {
      {"image", quotedValue(kRuntimeImageReference)},
      {"rank", rank},
      {"cacheDir", quotedValue(cacheDir)},
      {"expectedSerial", quotedValue(a.ExpectedSerial)},
      {"managementIP", quotedValue(a.ManagementIP)},
      {"masterIP", quotedValue(a.MasterIP)},
      {"fabricIP", quotedValue(a.FabricIP)},
      {"fabricPeerIP", quotedValue(a.FabricPeerIP)},
      {"fabricInterface", quotedValue(a.FabricInterface)},
      {"fabricMasterIP", quotedValue(a.FabricMasterIP)},
      {"completionMarker", std::string(kCompletionMarker)},
      {"weightShards", kWeightShards},
      {"apiPort", std::int64_t{kModelAPIPort}},
      {"servedModel", std::string(kServedModelID)},
      {"contextLength", contextLength},
      {"maxNumSeqs", maxNumSeqs},
      {"maxBatchedTokens", kMaxBatchedTokens},
      {"kvCacheBytes", kKVCacheBytes},
      {"masterPort", kDistributedMasterPort},
      {"headless", std::string(rank == 1 ? " --headless" : "")},
      {"healthCheck", healthCheckBlock(rank)},
  };
  Result<std::string> text = fillTemplate(kRankTemplate, values);
  if (!text) return std::unexpected(text.error());
  // Trimming first and then adding one line feed fixes the ending, however many blank lines
  // surround the text in the template.
  std::string document(trimSpace(*text));
  document += '\n';
  return document;
}

}  // namespace vz
