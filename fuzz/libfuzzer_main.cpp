// The libFuzzer entry points. The environment variable VZ_FUZZ_TARGET names
// the target (VZ_FUZZ_TARGET=list prints the targets and their
// dictionaries); libFuzzer's own flags and corpus folders follow as usual:
//
//   VZ_FUZZ_TARGET=api build/fuzz/fuzz/vz_fuzzer -dict=fuzz/dict/api.dict WORK fuzz/corpus/api
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "targets.h"

namespace {
const vz::fuzz::Target* chosen = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* name = std::getenv("VZ_FUZZ_TARGET");
  if (name != nullptr && std::string_view(name) == "list") {
    for (const auto& t : vz::fuzz::targets()) std::printf("%s %s\n", t.name, t.dict ? t.dict : "-");
    std::exit(0);
  }
  chosen = name == nullptr ? nullptr : vz::fuzz::findTarget(name);
  if (chosen == nullptr) {
    std::fprintf(stderr, "VZ_FUZZ_TARGET must name a target (VZ_FUZZ_TARGET=list prints them)\n");
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chosen->run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
