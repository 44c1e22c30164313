// The fuzz targets: one function per outside input that the service reads,
// and one table naming them. Two drivers run the same table:
//
//   vz_fuzz       (any compiler) replays files through a target once; the
//                 test command runs it over each target's corpus
//   vz_fuzzer     (clang with -fsanitize=fuzzer, VZ_FUZZER=libfuzzer) is the
//                 libFuzzer binary; VZ_FUZZ_TARGET names the target
//
// A target takes any bytes and aborts when a property it checks breaks; the
// sanitizers of the libFuzzer build catch the rest. Adding a target is one
// function in targets.cpp, one line in its table, and a seed folder
// fuzz/corpus/<name>.
#pragma once

#include <span>
#include <string_view>

namespace vz::fuzz {

struct Target {
  const char* name;
  void (*run)(std::string_view input);
  // The libFuzzer dictionary in fuzz/dict/ that suits the input (without the
  // folder), or nullptr.
  const char* dict;
};

std::span<const Target> targets();
const Target* findTarget(std::string_view name);

}  // namespace vz::fuzz
