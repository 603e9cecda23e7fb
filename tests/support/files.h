#pragma once
// Whole-file reads and writes, and permission bits, for test set-ups and checks.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace test_support {

// The bytes of `p`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `data` to `p`, creating the folders above it.
inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The permission bits of `p` itself (a link is not followed); 0 when it is missing.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A program for tests: `body` after a "#!/bin/sh" line, in a file of mode 0755 (folders made).
inline void write_script(const std::filesystem::path& p, std::string_view body) {
  write_file(p, "#!/bin/sh\n" + std::string(body) + "\n");
  std::filesystem::permissions(p, std::filesystem::perms(0755));
}

}  // namespace test_support
