#include "run/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/failure.h"

namespace tarnsift::run {
namespace {

RunSettings Apply(std::initializer_list<std::string_view> lines) {
  RunSettings settings;
  for (auto line : lines) ApplyConfigLine(line, settings);
  return settings;
}

TEST(ConfigFile, KeysByPositionInAnyCase) {
  const RunSettings s =
      Apply({"FI=C:\\PCB\\MAIN\\CALLER.LOG", "fo:out.log", "Ld=**Unregistered Copy**", "lK xyz",
             "XX=ignored", "; comment", "", "F", "FIRST line"});
  // A comment that starts with "FI" is an FI line: characters 1-2 are the key.
  EXPECT_EQ(s.input_path, "ST line");
  EXPECT_EQ(s.output_path, "out.log");
  EXPECT_EQ(s.dump_patterns, std::vector<std::string>{"**Unregistered Copy**"});
  EXPECT_EQ(s.keep_patterns, std::vector<std::string>{"xyz"});
}

TEST(ConfigFile, ValuesAreCutAndTrimmedOnlyOfTrailingBlanks) {
  const RunSettings s = Apply({"FI=   LOG.TXT  ", "FO=0123456789012345678901234567890123456789",
                               "LD=tab\t", "LD=", "LDX", "LK", "LK=  "});
  EXPECT_EQ(s.input_path, "   LOG.TXT");
  EXPECT_EQ(s.output_path, "012345678901234567890123456789");
  EXPECT_EQ(s.dump_patterns, (std::vector<std::string>{"tab\t", "", ""}));
  EXPECT_EQ(s.keep_patterns, (std::vector<std::string>{"", ""}));
}

TEST(ConfigFile, LaterPathsWinAndEmptyValuesAreKept) {
  const RunSettings s = Apply({"FI=a.log", "FI=b.log", "FO=x.log", "FO="});
  EXPECT_EQ(s.input_path, "b.log");
  EXPECT_EQ(s.output_path, "");
}

TEST(ConfigFile, ChecksComeInOrder) {
  EXPECT_EQ(FindMissingSetting(Apply({})), MissingSetting::kInput);
  EXPECT_EQ(FindMissingSetting(Apply({"FI=", "FO=o", "LD=x"})), MissingSetting::kInput);
  EXPECT_EQ(FindMissingSetting(Apply({"FI=i", "LD=x"})), MissingSetting::kOutput);
  EXPECT_EQ(FindMissingSetting(Apply({"FI=i", "FO=o", "LK=k"})), MissingSetting::kDump);
  EXPECT_EQ(FindMissingSetting(Apply({"FI=i", "FO=o", "LD="})), std::nullopt);
}

class ConfigFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnsift-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& bytes) {
    auto path = (dir_ / "test.cfg").string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigFileOnDisk, ReadingStopsWhenAListIsFull) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += "LD=p" + std::to_string(i) + "\r\n";
  bytes += "FI=late.log\r\nFO=late.log\r\n";
  RunSettings s;
  ReadConfigFile(Write(bytes), s);
  EXPECT_EQ(s.dump_patterns.size(), 100u);
  EXPECT_EQ(s.input_path, "");
  EXPECT_EQ(FindMissingSetting(s), MissingSetting::kInput);
}

TEST_F(ConfigFileOnDisk, ReadAsTextLines) {
  RunSettings s;
  // NUL dropped, CR ends a line, nothing after 1Ah.
  constexpr char kBytes[] = "FI=in\0.log\rFO=out.log\r\nLD=x\x1aLD=y\r\n";
  ReadConfigFile(Write(std::string(kBytes, sizeof kBytes - 1)), s);
  EXPECT_EQ(s.input_path, "in.log");
  EXPECT_EQ(s.output_path, "out.log");
  EXPECT_EQ(s.dump_patterns, std::vector<std::string>{"x"});
}

TEST_F(ConfigFileOnDisk, MissingFileAndMissingDirectory) {
  RunSettings s;
  try {
    ReadConfigFile((dir_ / "none.cfg").string(), s);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::kConfigNotFound);
  }
  try {
    ReadConfigFile((dir_ / "nodir/none.cfg").string(), s);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "Path not found");
  }
}

TEST_F(ConfigFileOnDisk, OverlongLineFails) {
  RunSettings s;
  try {
    ReadConfigFile(Write("FI=a\r\n" + std::string(32768, 'x') + "\r\n"), s);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "Illegal function call");
  }
}

}  // namespace
}  // namespace tarnsift::run
