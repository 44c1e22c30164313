// The atomic write shared by the record file and the coding-agent
// configuration, and the whole-file read.
#include "base/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/paths.h"
#include "support/loopback.h"

namespace vz {
namespace {

using ::testing::StartsWith;

using testing::readFile;
using testing::writeText;

// What is in the directory besides the target.
std::vector<std::string> othersIn(const std::string& dir, const std::string& target) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != target) out.push_back(e.path().filename());
  }
  return out;
}

TEST(AtomicWrite, ReplacesTheFileAndLeavesNoTemporaryFile) {
  struct Case {
    std::string name;
    std::string tmp;       // "" the target's name + ".tmp"
    std::string leftover;  // a file already at the temporary path, "" none
  };
  const Case cases[] = {
      {"own temporary name", "", ""},
      {"own temporary name left by a crash", "", "half a write"},
      {"caller's temporary name", ".models-1.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string target = dir.path() + "/file.json";
    const std::string tmp = c.tmp.empty() ? "" : dir.path() + "/" + c.tmp;
    if (!c.leftover.empty()) {
      writeText(target + ".tmp", c.leftover);
      ASSERT_EQ(::chmod((target + ".tmp").c_str(), 0644), 0);
    }
    writeText(target, "old and longer than the new text");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

    ASSERT_TRUE(writeFileAtomically(target, "new\n", tmp));
    EXPECT_EQ(readFile(target), "new\n");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(othersIn(dir.path(), "file.json").empty());
  }
}

TEST(AtomicWrite, AFailureKeepsTheOldFileAndRemovesTheTemporaryFile) {
  testing::TempDir dir;
  const std::string target = dir.path() + "/file.json";

  // A temporary name that is taken is never written through.
  writeText(target, "old");
  writeText(dir.path() + "/.taken.json", "someone else's");
  auto taken = writeFileAtomically(target, "new", dir.path() + "/.taken.json");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "open " + dir.path() + "/.taken.json: file exists");
  EXPECT_EQ(readFile(dir.path() + "/.taken.json"), "someone else's");
  EXPECT_EQ(readFile(target), "old");

  // The rename fails: a directory stands at the target.
  const std::string blocked = dir.path() + "/blocked";
  ASSERT_TRUE(std::filesystem::create_directory(blocked));
  ASSERT_TRUE(std::filesystem::create_directory(blocked + "/inside"));
  auto renamed = writeFileAtomically(blocked, "new");
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().text(), StartsWith("rename " + blocked + ".tmp " + blocked + ": "));
  EXPECT_EQ(renamed.error().code(), Code::io);
  EXPECT_FALSE(std::filesystem::exists(blocked + ".tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/inside"));
}

// FileText's text as a string, or its error.
vz::Result<std::string> mappedText(const std::string& path) {
  auto file = vz::FileText::read(path);
  if (!file) return std::unexpected(file.error());
  return std::string(file->text());
}

TEST(ReadFile, TheWholeContentOrAnErrorNamingTheFile) {
  testing::TempDir dir;
  // Larger than one read, with a NUL byte inside.
  std::string big(200'000, 'x');
  big[70'000] = '\0';
  writeText(dir.path() + "/big", big);
  writeText(dir.path() + "/empty", "");
  // The edge of the first read, on either side.
  const std::string chunk(1 << 16, 'c');
  writeText(dir.path() + "/chunk", chunk);
  writeText(dir.path() + "/chunk+1", chunk + "d");
  writeText(dir.path() + "/chunk-1", chunk.substr(1));
  ASSERT_TRUE(std::filesystem::create_directory(dir.path() + "/dir"));
  struct Case {
    std::string name;
    std::string content;  // the content read, or the error's text
    std::optional<Code> code;
  };
  const Case cases[] = {
      {"big", big, std::nullopt},
      {"empty", "", std::nullopt},
      {"chunk", chunk, std::nullopt},
      {"chunk+1", chunk + "d", std::nullopt},
      {"chunk-1", chunk.substr(1), std::nullopt},
      {"missing", "open " + dir.path() + "/missing: no such file or directory", Code::not_found},
      {"dir", "read " + dir.path() + "/dir: is a directory", Code::io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read, and mapped where it can be: the same text, or the same error.
    for (const auto& read : {vz::readFile(dir.path() + "/" + c.name), mappedText(dir.path() + "/" + c.name)}) {
      if (!c.code) {
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(*read, c.content);
        continue;
      }
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), c.content);
      EXPECT_EQ(read.error().code(), *c.code);
    }
  }
}

// A file whose size reads as 0 but that has content, as those of /proc do,
// is read to its end all the same.
TEST(ReadFile, AFileWhoseSizeReadsAsZero) {
  for (const auto& read : {vz::readFile("/proc/self/status"), mappedText("/proc/self/status")}) {
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_TRUE(read->starts_with("Name:")) << *read;
    EXPECT_TRUE(read->ends_with("\n"));
    EXPECT_NE(read->find("\nPid:"), std::string::npos);
  }
}

// A mapped text stays as it was read when the file is replaced by rename,
// as the record file always is, and lives on in the FileText it moves to.
TEST(ReadFile, AMappedTextOutlivesTheFileItWasReadFrom) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/deployments.json";
  writeText(path, std::string(10'000, 'a'));
  auto file = vz::FileText::read(path);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE(vz::writeFileAtomically(path, std::string(20'000, 'b')));
  vz::FileText moved = std::move(*file);
  EXPECT_EQ(moved.text(), std::string(10'000, 'a'));
  moved = *vz::FileText::read(path);
  EXPECT_EQ(moved.text(), std::string(20'000, 'b'));
}

// A mapped file that is cut short or written in place while it is read
// raises no signal; the text says it is not the file as it was opened. A
// file replaced by rename, or left alone, reads as it was.
TEST(ReadFile, AMappedFileChangedInPlaceRaisesNoSignalAndSaysSo) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/deployments.json";
  const std::size_t size = 64 * 4096 + 100;
  struct Case {
    std::string name;
    std::function<void()> change;
    bool whole;  // unchanged() holds
  };
  auto truncateTo = [&](off_t length) { return [&path, length] { ASSERT_EQ(::truncate(path.c_str(), length), 0); }; };
  const Case cases[] = {
      {"left alone", [] {}, true},
      {"replaced by rename", [&] { ASSERT_TRUE(vz::writeFileAtomically(path, std::string(100, 'b'))); }, true},
      {"cut to one page", truncateTo(4096), false},
      {"cut to nothing", truncateTo(0), false},
      {"cut inside its first page", truncateTo(10), false},
      // A restore tool's copy over it: cut to nothing, then written.
      {"a smaller file copied over it", [&] { std::ofstream(path, std::ios::trunc) << std::string(5000, 'c'); }, false},
      {"written in place, same size",
       [&] {
         std::fstream f(path, std::ios::in | std::ios::out);
         f << "changed";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(path, std::string(size, 'a'));
    // Written long ago, so that any write now moves its times on.
    const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    auto file = vz::FileText::read(path);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_EQ(file->text().size(), size);
    // Half of it read before the change, the rest after.
    std::size_t as = 0;
    const std::string_view text = file->text();
    for (std::size_t i = 0; i < size / 2; ++i) as += text[i] == 'a';
    c.change();
    for (std::size_t i = size / 2; i < size; ++i) as += text[i] == 'a';
    if (c.whole) {
      EXPECT_TRUE(file->unchanged());
      EXPECT_EQ(as, size);
      continue;
    }
    auto whole = file->unchanged();
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().text(), "read " + path + ": the file changed while it was read");
    EXPECT_EQ(whole.error().code(), Code::io);
  }
}

// A fault outside any mapped file is left as it was: the process still
// dies of it.
TEST(ReadFileDeathTest, AFaultOutsideAMappedFileStillKills) {
  testing::TempDir dir;
  writeText(dir.path() + "/f", std::string(10'000, 'a'));
  ASSERT_TRUE(vz::FileText::read(dir.path() + "/f"));  // the guard is in place
  // Killed by it, or ended by a sanitizer's report of it (an abort, or
  // ThreadSanitizer's exit status).
  EXPECT_EXIT(::raise(SIGBUS), [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }, "");
}

// Every name from outside that becomes one element of a path goes through
// this one check: archive names, the cache directory and record IDs.
TEST(PlainFileName, OneElementAndNothingThatChangesWhereThePathLeads) {
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"velkar-runtime-0.2.0-arm64.tar", true},
      {"0123456789abcdef01234567", true},
      {"..velkar", true},
      {"a.b..c", true},
      {" ", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {"a\rb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPlainFileName(c.name), c.plain) << "\"" << c.name << "\"";
  }
}

}  // namespace
}  // namespace vz
