// Artifact progress: the percentage band mapping and the conversions of the
// three kinds of Host job reports.
#include "artifacts/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace vz {
namespace {


// With a size of 1000 each percent is worth 10 bytes, so 40 percent shows up as 400 below.
RuntimeImageDescriptor image1000() {
  RuntimeImageDescriptor d;
  d.Name = "velkar-runtime.tar";
  d.Size = 1000;
  return d;
}

// The sizes add up to 400, the total the cache cases expect. Rank 1 is listed first, but a
// std::map iterates by key, so the rows still come out rank 0 first.
std::map<std::int64_t, RuntimeCacheDescriptor> caches() {
  RuntimeCacheDescriptor r0, r1;
  r0.Rank = 0;
  r0.Name = "c0.tar.gz";
  r0.Size = 300;
  r1.Rank = 1;
  r1.Name = "c1.tar.gz";
  r1.Size = 100;
  return {{1, r1}, {0, r0}};
}

TEST(ClampPercent, Bounds) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {{-1, 0},
                                                                    {0, 0},
                                                                    {55, 55},
                                                                    {100, 100},
                                                                    {101, 100},
                                                                    {std::numeric_limits<std::int64_t>::min(), 0},
                                                                    {std::numeric_limits<std::int64_t>::max(), 100}};
  for (auto [in, want] : cases) EXPECT_EQ(clampPercent(in), want) << in;
}

// The percentage is clamped to 0..100, then the result is start + (end - start) * percent / 100.
// For 60..64 at 33 that is 4 * 33 = 132, and 132 / 100 = 1, giving 61; dividing first would give
// 33 / 100 = 0 and stay at 60 until 100 percent.
TEST(ProgressRange, MultipliesFirstAndTruncatesTowardZero) {
  struct Case {
    std::int64_t start, end, percent, want;
  };
  // At 99 percent the band 35..60 gives 25 * 99 / 100 = 24 and thus 59: truncation keeps a rising
  // band from reaching its upper end early.
  const std::vector<Case> cases = {
      {10, 60, 0, 10},
      {10, 60, 50, 35},
      {10, 60, 100, 60},
      {10, 60, -5, 10},
      {10, 60, 150, 60},
      {60, 64, 50, 62},
      {60, 64, 33, 61},
      {60, 64, 24, 60},
      {35, 60, 99, 59},
      // A falling band: -165 / 100 truncates to -1, not -2.
      {5, 0, 33, 4},
      {100, 0, 50, 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progressRange(c.start, c.end, c.percent), c.want) << c.start << ".." << c.end << " at " << c.percent;
  }
}

// The scalar numbers in the report all differ, so two swapped fields cannot go unnoticed. Eight
// completed of seven files is kept as reported, with no limit applied.
TEST(ArtifactProgressFromResponse, CopiesTheReport) {
  ArtifactPrepareResponse r;
  r.JobID = "job";
  r.Status = "downloading";
  r.Phase = "verifying";
  r.Progress = 12;
  r.Transfer.CurrentBytes = 3;
  r.Transfer.TotalBytes = 4;
  r.Transfer.SpeedBytesPerSecond = 5;
  r.Transfer.ETASeconds = 6;
  r.Transfer.Estimated = true;
  r.TotalFiles = 7;
  r.CompletedFiles = 8;
  r.CurrentFile = "f";
  r.CurrentFileIndex = 9;
  // Row members in order: role, file name, status, current bytes, total bytes, percentage. The
  // later tables use the same order.
  r.Files = {{"runtime-image", "f", "verifying", 1, 2, 50}};
  r.Message = "m";
  ArtifactProgress want{.TotalFiles = 7, .CompletedFiles = 8, .CurrentFile = "f", .CurrentFileIndex = 9, .Progress = 12,
                        .Phase = "verifying",
                        .Transfer = {.CurrentBytes = 3, .TotalBytes = 4, .SpeedBytesPerSecond = 5, .ETASeconds = 6,
                                     .Estimated = true},
                        .Message = "m", .Files = r.Files};
  EXPECT_EQ(artifactProgressFromResponse(r), want);
}

TEST(RuntimeImageProgress, Reports) {
  const RuntimeImageDescriptor image = image1000();
  struct Case {
    const char* label;
    ArtifactPrepareResponse response;
    // The comparison covers the whole struct, so a field that a case leaves out here must come
    // back with its default value.
    ArtifactProgress want;
  };
  std::vector<Case> cases;
  {
    ArtifactPrepareResponse r;
    r.Status = "downloading";
    // No byte count is reported, so it is worked out: 40 percent of 1000 is 400. With no phase
    // either, the status serves as the phase.
    r.Progress = 40;
    cases.push_back(
        {"percentage only", r,
         ArtifactProgress{.TotalFiles = 1, .Progress = 40, .Phase = "downloading",
                          .Transfer = {.CurrentBytes = 400, .TotalBytes = 1000},
                          .Files = {{"runtime-image", "velkar-runtime.tar", "downloading", 400, 1000, 40}}}});
  }
  {
    // The byte count comes from the image's size even when the job names
    // its own total; the Host's rows pass through.
    ArtifactPrepareResponse r;
    r.Status = "running";
    r.Phase = "verifying";
    r.Progress = 50;
    r.Transfer.TotalBytes = 2000;
    r.TotalFiles = 3;
    r.Files = {{"other", "x", "verifying", 7, 8, 9}};
    cases.push_back(
        {"job's own total and rows", r,
         ArtifactProgress{.TotalFiles = 1, .Progress = 50, .Phase = "verifying",
                          .Transfer = {.CurrentBytes = 500, .TotalBytes = 2000},
                          .Files = {{"other", "x", "verifying", 7, 8, 9}}}});
  }
  {
    // Success overrides what the job last reported: phase, percentage and bytes become completed,
    // 100 and 1000, in place of verifying, 70 and 10.
    ArtifactPrepareResponse r;
    r.Status = "succeeded";
    r.Phase = "verifying";
    r.Progress = 70;
    r.Transfer.CurrentBytes = 10;
    r.Message = "done";
    // On success the first row is replaced by one built from the image, role and name included,
    // while the second stays as reported, although it is still queued.
    r.Files = {{"other", "x", "verifying", 7, 8, 9}, {"other", "y", "queued", 0, 8, 0}};
    cases.push_back({"succeeded", r,
                     ArtifactProgress{.TotalFiles = 1, .CompletedFiles = 1, .Progress = 100, .Phase = "completed",
                                      .Transfer = {.CurrentBytes = 1000, .TotalBytes = 1000}, .Message = "done",
                                      .Files = {{"runtime-image", "velkar-runtime.tar", "completed", 1000, 1000, 100},
                                                {"other", "y", "queued", 0, 8, 0}}}});
  }
  {
    ArtifactPrepareResponse r;
    r.Status = "succeeded";
    cases.push_back(
        {"succeeded without rows", r,
         ArtifactProgress{.TotalFiles = 1, .CompletedFiles = 1, .Progress = 100, .Phase = "completed",
                          .Transfer = {.CurrentBytes = 1000, .TotalBytes = 1000},
                          .Files = {{"runtime-image", "velkar-runtime.tar", "completed", 1000, 1000, 100}}}});
  }
  {
    ArtifactPrepareResponse r;
    r.Status = "queued";
    // A negative count is neither raised to 0 nor replaced; it goes into the transfer and into the
    // row.
    r.Transfer.CurrentBytes = -3;
    cases.push_back({"nothing yet", r,
                     ArtifactProgress{.TotalFiles = 1, .Phase = "queued",
                                      .Transfer = {.CurrentBytes = -3, .TotalBytes = 1000},
                                      .Files = {{"runtime-image", "velkar-runtime.tar", "queued", -3, 1000, 0}}}});
  }
  for (const auto& c : cases) EXPECT_EQ(runtimeImageProgress(image, c.response), c.want) << c.label;
}

TEST(RuntimeImageProgress, HugeFiguresSaturate) {
  RuntimeImageDescriptor image = image1000();
  // With this size, size times percentage no longer fits in 64 bits, and signed overflow is
  // undefined behaviour in C++. The count must still be right, or stop at the largest value.
  image.Size = std::numeric_limits<std::int64_t>::max();
  ArtifactPrepareResponse r;
  r.Status = "downloading";
  r.Progress = 300;
  EXPECT_EQ(runtimeImageProgress(image, r).Transfer.CurrentBytes, std::numeric_limits<std::int64_t>::max());
  // Here the true result fits although the product on the way to it does not, so limiting the
  // product would give a wrong count: a hundredth of the maximum instead of half of it.
  r.Progress = 50;
  EXPECT_EQ(runtimeImageProgress(image, r).Transfer.CurrentBytes, std::numeric_limits<std::int64_t>::max() / 2);
}

TEST(ImageLoadProgress, Reports) {
  const RuntimeImageDescriptor image = image1000();
  struct Case {
    const char* label;
    ImageLoadResponse response;
    ArtifactProgress want;
  };
  auto row = [](std::string status, std::int64_t current, std::int64_t total, std::int64_t percent) {
    return std::vector<ArtifactFileProgress>{
        {"runtime-image", "velkar-runtime.tar", std::move(status), current, total, percent}};
  };
  std::vector<Case> cases;
  {
    ImageLoadResponse r;
    r.Status = "running";
    // The spaces are trimmed before the phase is compared; otherwise this would not be recognised
    // as queued and would not turn into transferring.
    r.Phase = " queued ";
    r.Progress = 10;
    r.Message = "m";
    cases.push_back({"queued shows as transferring", r,
                     ArtifactProgress{.TotalFiles = 1, .CurrentFile = "velkar-runtime.tar", .CurrentFileIndex = 1,
                                      .Progress = 10, .Phase = "transferring",
                                      .Transfer = {.CurrentBytes = 100, .TotalBytes = 1000},
                                      .Message = "m", .Files = row("transferring", 100, 1000, 10)}});
  }
  {
    ImageLoadResponse r;
    r.Phase = "loading";
    // A reused image counts as loaded, so the loading phase and the 30 percent give way to
    // completed and 100, with the byte count raised to the total. Speed and remaining time are
    // still passed on.
    r.Reused = true;
    r.Progress = 30;
    r.Transfer.SpeedBytesPerSecond = 11;
    r.Transfer.ETASeconds = 12;
    cases.push_back({"reused while loading", r,
                     ArtifactProgress{.TotalFiles = 1, .CompletedFiles = 1, .CurrentFile = "velkar-runtime.tar",
                                      .CurrentFileIndex = 1, .Progress = 100, .Phase = "completed",
                                      .Transfer = {.CurrentBytes = 1000, .TotalBytes = 1000, .SpeedBytesPerSecond = 11,
                                                   .ETASeconds = 12},
                                      .Files = row("completed", 1000, 1000, 100),
                                      .ImageLoaded = true}});
  }
  {
    ImageLoadResponse r;
    r.Phase = "loading";
    r.Loaded = true;
    r.Transfer.Estimated = true;
    r.Transfer.TotalBytes = 5000;
    cases.push_back({"loaded keeps the reported estimate", r,
                     ArtifactProgress{.TotalFiles = 1, .CompletedFiles = 1, .CurrentFile = "velkar-runtime.tar",
                                      .CurrentFileIndex = 1, .Progress = 100, .Phase = "completed",
                                      .Transfer = {.CurrentBytes = 5000, .TotalBytes = 5000, .Estimated = true},
                                      .Files = row("completed", 5000, 5000, 100), .ImageLoaded = true}});
  }
  {
    ImageLoadResponse r;
    r.Phase = "loading";
    // In the loading phase the transfer is marked as an estimate even though the report says
    // otherwise. The reused case above also reports loading but ends as completed, and is left
    // unmarked.
    r.Transfer.Estimated = false;
    r.Progress = 60;
    // A reported byte count wins over the computed one, which would be 600 at 60 percent of 1000.
    r.Transfer.CurrentBytes = 7;
    cases.push_back({"loading is an estimate", r,
                     ArtifactProgress{.TotalFiles = 1, .CurrentFile = "velkar-runtime.tar", .CurrentFileIndex = 1,
                                      .Progress = 60, .Phase = "loading",
                                      .Transfer = {.CurrentBytes = 7, .TotalBytes = 1000, .Estimated = true},
                                      .Files = row("loading", 7, 1000, 60)}});
  }
  {
    ImageLoadResponse r;
    r.Status = "running";
    r.Phase = "transferring";
    // Not clamped here: 150 percent of the reported total of 2000 gives 3000 current bytes.
    // runtimeImageProgress would take the image's size, 1000, as the base instead.
    r.Progress = 150;
    r.Transfer.TotalBytes = 2000;
    cases.push_back({"percentage above 100 is passed on", r,
                     ArtifactProgress{.TotalFiles = 1, .CurrentFile = "velkar-runtime.tar", .CurrentFileIndex = 1,
                                      .Progress = 150, .Phase = "transferring",
                                      .Transfer = {.CurrentBytes = 3000, .TotalBytes = 2000},
                                      .Files = row("transferring", 3000, 2000, 150)}});
  }
  {
    ImageLoadResponse r;
    r.Status = " downloading ";
    cases.push_back({"status when no phase", r,
                     ArtifactProgress{.TotalFiles = 1, .CurrentFile = "velkar-runtime.tar", .CurrentFileIndex = 1,
                                      .Phase = "downloading", .Transfer = {.TotalBytes = 1000},
                                      .Files = row("downloading", 0, 1000, 0)}});
  }
  {
    ImageLoadResponse r;
    // This status alone completes the image and sets ImageLoaded, though neither Loaded nor Reused
    // is set and the phase still says loading.
    r.Status = "succeeded";
    r.Phase = "loading";
    cases.push_back({"succeeded", r,
                     ArtifactProgress{.TotalFiles = 1, .CompletedFiles = 1, .CurrentFile = "velkar-runtime.tar",
                                      .CurrentFileIndex = 1, .Progress = 100, .Phase = "completed",
                                      .Transfer = {.CurrentBytes = 1000, .TotalBytes = 1000},
                                      .Files = row("completed", 1000, 1000, 100), .ImageLoaded = true}});
  }
  {
    ImageLoadResponse r;
    // Trimming applies to the phase that is shown, not to the test for success. So the phase reads
    // succeeded, yet the job is unfinished: 99 percent of 1000 gives 990 bytes and ImageLoaded
    // stays unset.
    r.Status = "succeeded ";
    r.Progress = 99;
    cases.push_back({"only an exact status counts", r,
                     ArtifactProgress{.TotalFiles = 1, .CurrentFile = "velkar-runtime.tar", .CurrentFileIndex = 1,
                                      .Progress = 99, .Phase = "succeeded",
                                      .Transfer = {.CurrentBytes = 990, .TotalBytes = 1000},
                                      .Files = row("succeeded", 990, 1000, 99)}});
  }
  for (const auto& c : cases) EXPECT_EQ(imageLoadProgress(image, c.response), c.want) << c.label;
}

// The download fills only the first half of its step, so the shown percentage is the clamped
// report divided by two, while the byte count follows the full percentage of the combined size.
TEST(RuntimeCachesProgress, Reports) {
  struct Case {
    const char* label;
    ArtifactPrepareResponse response;
    ArtifactProgress want;
  };
  const std::string defaultMessage = "下载并校验预热 CUDA 缓存到网盘";
  // Without rows from the Host, one is made for each cache. All get the step's percentage, but
  // their own byte count stays 0, even on success.
  auto rows = [](std::int64_t percent) {
    return std::vector<ArtifactFileProgress>{{"runtime-cache", "c0.tar.gz", "preparing", 0, 300, percent},
                                             {"runtime-cache", "c1.tar.gz", "preparing", 0, 100, percent}};
  };
  std::vector<Case> cases;
  {
    ArtifactPrepareResponse r;
    r.Status = "downloading";
    r.Phase = "verifying";
    r.Progress = 100;
    cases.push_back(
        {"full download is half the step", r,
         ArtifactProgress{.TotalFiles = 2, .Progress = 50, .Phase = "preparing_cache",
                          .Transfer = {.CurrentBytes = 400, .TotalBytes = 400}, .Message = defaultMessage,
                          .Files = rows(50)}});
  }
  {
    ArtifactPrepareResponse r;
    r.Status = "downloading";
    // 45 / 2 is cut to 22 for the step, whereas the bytes use 45 itself: 400 * 45 / 100 = 180.
    r.Progress = 45;
    // A reported file count is kept; in the other cases, which give none, it is the number of
    // caches.
    r.TotalFiles = 3;
    r.Message = "own";
    cases.push_back(
        {"percentage and bytes", r,
         ArtifactProgress{.TotalFiles = 3, .Progress = 22, .Phase = "preparing_cache",
                          .Transfer = {.CurrentBytes = 180, .TotalBytes = 400}, .Message = "own", .Files = rows(22)}});
  }
  {
    ArtifactPrepareResponse r;
    r.Status = "downloading";
    r.Progress = -5;
    cases.push_back(
        {"negative percentage", r,
         ArtifactProgress{.TotalFiles = 2, .Phase = "preparing_cache", .Transfer = {.TotalBytes = 400},
                          .Message = defaultMessage,
                          .Files = rows(0)}});
  }
  {
    ArtifactPrepareResponse r;
    r.Status = "succeeded";
    r.Progress = 20;
    // Success discards these figures and the 20 percent: the bytes become 400 of 400 and both
    // files count as completed, but the percentage stops at 50, the end of this half.
    r.Transfer.CurrentBytes = 5;
    r.Transfer.TotalBytes = 6;
    cases.push_back(
        {"succeeded", r,
         ArtifactProgress{.TotalFiles = 2, .CompletedFiles = 2, .Progress = 50, .Phase = "preparing_cache",
                          .Transfer = {.CurrentBytes = 400, .TotalBytes = 400}, .Message = defaultMessage,
                          .Files = rows(50)}});
  }
  {
    ArtifactPrepareResponse r;
    r.Status = "downloading";
    r.Progress = 60;
    // The role is overwritten in both rows, whether it was another role or empty; the rest of each
    // row is kept, its own percentage included, so that one is not halved.
    r.Files = {{"runtime-image", "a", "downloading", 1, 2, 3}, {"", "b", "queued", 0, 5, 0}};
    cases.push_back(
        {"Host rows take the cache role", r,
         ArtifactProgress{.TotalFiles = 2, .Progress = 30, .Phase = "preparing_cache",
                          .Transfer = {.CurrentBytes = 240, .TotalBytes = 400}, .Message = defaultMessage,
                          .Files = {{"runtime-cache", "a", "downloading", 1, 2, 3},
                                    {"runtime-cache", "b", "queued", 0, 5, 0}}}});
  }
  for (const auto& c : cases) EXPECT_EQ(runtimeCachesProgress(caches(), c.response), c.want) << c.label;
}

}  // namespace
}  // namespace vz
