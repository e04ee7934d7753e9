// A scratch folder for one test, removed with everything in it afterwards,
// and whole files read and written as bytes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace tarnsift::test_support {

inline std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A fresh folder under the temporary directory, named for the test that
// makes it. Others may read and enter it, so that the program can be run in
// it as another user.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string name = "tarnsift-";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      name += std::string(info->test_suite_name()) + "-" + info->name() + "-";
    }
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create " << pattern;
    path_ = pattern;
    std::error_code ignored;
    std::filesystem::permissions(
        path_,
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
            std::filesystem::perms::others_exec,
        ignored);
  }
  ~ScratchFolder() {
    // A test may have taken the owner's rights away.
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The path of `name` in the folder, as a string (the folder itself, with a
  // trailing separator, for an empty name).
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

  // Writes `bytes` as the file `name` and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    WriteFileBytes(path_ / name, bytes);
    return Path(name);
  }
  std::string Read(const std::string& name) const { return ReadFileBytes(path_ / name); }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnsift::test_support
