// The replay driver: runs inputs through a fuzz target once, in any build.
//
//   vz_fuzz TARGET PATH...      each file, or every file in each folder
//   vz_fuzz TARGET              standard input
//   vz_fuzz --list              the targets and their dictionaries
//   vz_fuzz --check-seeds DIR   fails unless every target has inputs in
//                               DIR/<target>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "targets.h"

namespace {

namespace fs = std::filesystem;

std::string readAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files a path names: the file itself, or a folder's regular files in
// name order.
std::vector<fs::path> inputsOf(const fs::path& p) {
  if (!fs::is_directory(p)) return {p};
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(p)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

int usage() {
  std::fprintf(stderr, "usage: vz_fuzz TARGET [FILE|DIR...] | --list | --check-seeds DIR\ntargets:");
  for (const auto& t : vz::fuzz::targets()) std::fprintf(stderr, " %s", t.name);
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string first = argv[1];
  if (first == "--list") {
    for (const auto& t : vz::fuzz::targets()) std::printf("%s %s\n", t.name, t.dict ? t.dict : "-");
    return 0;
  }
  if (first == "--check-seeds" && argc == 3) {
    int missing = 0;
    for (const auto& t : vz::fuzz::targets()) {
      fs::path dir = fs::path(argv[2]) / t.name;
      if (!fs::is_directory(dir) || inputsOf(dir).empty()) {
        std::fprintf(stderr, "target %s has no seed inputs in %s\n", t.name, dir.c_str());
        ++missing;
      }
    }
    return missing == 0 ? 0 : 1;
  }
  const vz::fuzz::Target* target = vz::fuzz::findTarget(first);
  if (target == nullptr) return usage();
  if (argc == 2) {
    target->run(readAll(std::cin));
    return 0;
  }
  int runs = 0;
  for (int i = 2; i < argc; ++i) {
    for (const fs::path& file : inputsOf(argv[i])) {
      std::ifstream f(file, std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
      target->run(readAll(f));
      ++runs;
    }
  }
  if (runs == 0) {
    std::fprintf(stderr, "%s: no inputs\n", target->name);
    return 1;
  }
  std::printf("%s: %d inputs, no crash\n", target->name, runs);
  return 0;
}
