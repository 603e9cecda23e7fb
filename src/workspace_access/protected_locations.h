#pragma once
// The places the documents workspace never reaches, whatever the user grants: key and
// credential stores, shell start-up and history files, configuration folders, the app's own
// data, cache and runtime folders, /proc and the per-user runtime folders. Built once at set-up;
// both tests compare path components case-insensitively and touch no file system.
//
// Thread-safety: an immutable value once built; share it freely.

#include <array>
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workspace_access {

class ProtectedLocations {
 public:
  // Nothing protected (before set-up).
  ProtectedLocations() = default;

  // The home-anchored places (when `home` is known), the app-data folder, then `extra_places`
  // (absolute Linux places such as /proc, each added like the app-data folder).
  static ProtectedLocations build(const std::optional<std::filesystem::path>& home,
                                  const std::filesystem::path& app_data,
                                  const std::vector<std::filesystem::path>& extra_places);

  // The path is, or lies inside, a protected place.
  [[nodiscard]] bool blocks_access(const std::filesystem::path& path) const;
  // A protected absolute place equals the path or lies inside it.
  [[nodiscard]] bool contains_protected(const std::filesystem::path& path) const;

  const std::vector<std::filesystem::path>& roots() const { return roots_; }
  const std::vector<std::vector<std::string>>& relative() const { return relative_; }
  bool home_known() const { return home_known_; }

 public:
  // A trie of folded root components; children are few per node, so a short scan beats hashing.
  struct TrieNode {
    std::vector<std::pair<std::string, std::uint32_t>> children;  // folded name, node index
    bool terminal = false;
  };

 private:
  void add_root(const std::filesystem::path& p);
  void index_root(const std::filesystem::path& p);

  std::vector<std::filesystem::path> roots_;
  std::vector<std::vector<std::string>> relative_;
  bool home_known_ = false;

  // Folded once: the roots as a trie (node 0 is the top), the sequences indexed by the first
  // byte of their first segment, with the first bytes and lengths (63 = longer) of those
  // segments as a cheap pre-filter.
  std::shared_ptr<std::vector<TrieNode>> trie_ = std::make_shared<std::vector<TrieNode>>(1);
  std::vector<std::vector<std::string>> folded_relative_;
  std::array<std::vector<std::uint32_t>, 256> by_first_byte_;
  std::bitset<256> first_bytes_;
  std::bitset<64> first_lengths_;
};

// The home-relative places that both the documents workspace and the agent's deny rules protect,
// in table order.
inline constexpr std::array<std::string_view, 52> kProtectedHomeNames = {
    ".ssh",
    ".aws",
    ".azure",
    ".gnupg",
    ".kube",
    ".docker",
    ".config",
    ".local/share",
    ".mozilla",
    ".thunderbird",
    ".password-store",
    ".terraform.d",
    ".vizari/.credentials.json",
    ".codex/auth.json",
    ".cargo/credentials",
    ".cargo/credentials.toml",
    ".netrc",
    ".git-credentials",
    ".npmrc",
    ".yarnrc.yml",
    ".gem/credentials",
    ".cache/huggingface/token",
    ".pypirc",
    ".pgpass",
    ".vault-token",
    ".gitconfig",
    ".m2/settings.xml",
    ".gradle/gradle.properties",
    "Library/Keychains",
    "Library/Application Support",
    "Library/LaunchAgents",
    "Library/Cookies",
    "Library/Containers",
    "Library/Group Containers",
    "Library/Mail",
    "Library/Messages",
    ".zshrc",
    ".zprofile",
    ".zshenv",
    ".zlogin",
    ".zsh_history",
    ".bashrc",
    ".bash_profile",
    ".bash_login",
    ".bash_history",
    ".python_history",
    ".psql_history",
    ".node_repl_history",
    ".mysql_history",
    ".zsh_sessions",
    ".profile",
    "AppData",
};
// PowerShell's profile folders: matched anywhere as sequences, never anchored at home.
inline constexpr std::array<std::string_view, 2> kPowerShellFolders = {"Documents/PowerShell",
                                                                       "Documents/WindowsPowerShell"};

// The home-anchored relative places, in table order.
[[nodiscard]] const std::vector<std::string_view>& home_protected_table();

}  // namespace workspace_access

namespace workspace_access {

// The Linux places added like the app-data folder: /proc, /run/user, $XDG_RUNTIME_DIR, the app's
// cache folder, and $XDG_CONFIG_HOME and $XDG_DATA_HOME when they are set.
[[nodiscard]] std::vector<std::filesystem::path> linux_protected_places(const std::filesystem::path& cache_dir);

}  // namespace workspace_access
