// The fixture of the publishing tests: a publish directory in a fresh
// temporary directory, written under a umask that would hide it from a
// server.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "index/parse.h"
#include "publish/publish.h"
#include "publish/tree.h"

namespace lumbrel {

class PublishTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        std::filesystem::temp_directory_path() / "publish-test-XXXXXX";
    root_ = mkdtemp(tmpl.data());
    dir_ = root_ + "/pub";
    oldMask_ = ::umask(077);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Writes an input file with `data` and `mode`; returns its path.
  std::string input(const std::string& name, const std::string& data,
                    mode_t mode = 0755) {
    std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
    return path;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  Index index() {
    auto file = File::open(indexPath(dir_), O_RDONLY);
    EXPECT_TRUE(file);
    if (!file) return {};
    auto index = parseIndex(*file);
    EXPECT_TRUE(index) << index.error().message();
    return index.value_or(Index{});
  }

  // Every entry below the publish directory: path to mode and content.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(dir_)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      std::string text = std::to_string(st.st_mode) + " ";
      if (S_ISREG(st.st_mode)) text += read(e.path());
      out[std::filesystem::relative(e.path(), dir_)] = text;
    }
    return out;
  }

  void publishOk(const Changes& changes) {
    auto done = publish(dir_, changes);
    ASSERT_TRUE(done) << done.error().message();
  }

  std::string root_, dir_;
  mode_t oldMask_;
};

}  // namespace lumbrel
