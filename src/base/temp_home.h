// Test fixtures: a private temporary folder, and a temporary home with HOME and the XDG variables
// pointing into it. Both remove their tree on destruction, read-only subfolders included.
// TempHome changes the process environment: use it from one thread, with no other thread reading
// the environment, and never two at once.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace base {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  const std::filesystem::path& home() const { return home_; }

 private:
  static constexpr std::size_t kVariables = 6;
  TempDir root_;
  std::filesystem::path home_;
  std::array<std::optional<std::string>, kVariables> saved_;
};

}  // namespace base
