// Test tool: loads the record store of a data directory and updates its
// records as fast as it can until it is killed. The crash test kills it at
// random moments and checks that the file always loads.
//
// Each update sets CurrentBytes to the step number n and Message to
// "step n", so in a consistent state every record's newest log entry is
// "step <CurrentBytes>".
#include <cstdio>
#include <string>

#include "base/time.h"
#include "records/record_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: record_churn DATA_DIR RECORDS\n");
    return 2;
  }
  std::string dir = argv[1];
  int count = std::stoi(argv[2]);
  vz::RecordStore store(dir + "/deployments.json", vz::systemClock());
  if (auto st = store.load(); !st) {
    std::fprintf(stderr, "load: %s\n", st.error().text().c_str());
    return 1;
  }
  {
    std::vector<vz::DeploymentRecord> records;
    for (int k = 0; k < count; ++k) {
      std::string id = "rec" + std::to_string(k);
      vz::DeploymentRecord r = store.get(id).value_or(vz::DeploymentRecord{});
      r.ID = id;
      r.Status = vz::RecordStatus::deploying;  // a restart marked it failed; keep it moving
      if (r.StartedAt.isZero()) r.StartedAt = vz::systemClock().now();
      records.push_back(std::move(r));
    }
    (void)store.TEST_put(records);
  }
  std::fprintf(stdout, "ready\n");
  std::fflush(stdout);
  for (long n = 1;; ++n) {
    for (int k = 0; k < count; ++k) {
      store.reportProgress("rec" + std::to_string(k),
                           {.message = "step " + std::to_string(n),
                            .counts = vz::ProgressReport::FileCounts{.currentBytes = n}});
    }
  }
}
