// The atomic write shared by the record file and the coding-agent
// configuration, and the whole-file read.
#include "base/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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
