#pragma once
// Small file helpers of the document runtime's tests.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace doc_runtime::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

inline struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

inline unsigned mode_of(const std::filesystem::path& p) { return stat_of(p).st_mode & 07777; }

// The change time moves with every write, chmod or rename of the entry: equal means untouched.
inline std::pair<long, long> ctime_of(const std::filesystem::path& p) {
  auto st = stat_of(p);
  return {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

}  // namespace doc_runtime::testing
