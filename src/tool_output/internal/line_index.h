#pragma once
// Line ends of a tool-output entry, counted once when the entry is written and kept beside it
// as ".<output id>.lines" (0600): the number of line ends in each 64 KiB block of the entry. A
// window read then seeks to its first line and knows the total without reading the rest. An
// index that does not describe the entry file as it is now (size, modification time, layout,
// or the line ends of a block it is asked about) is not used: the reader scans instead, as it
// does for entries written before indexes existed.
//
// Thread-safety: values. A LineCounter belongs to its writer and is guarded by the writer's
// mutex; a LineIndex is read by one window read.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool_output::internal {

inline constexpr std::size_t kIndexBlock = 65536;

// The line feeds in `bytes`.
[[nodiscard]] std::uint64_t count_line_ends(std::string_view bytes);

// Counts what is appended to an entry, block by block.
class LineCounter {
 public:
  void add(std::string_view bytes);
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // The index file's bytes for the entry once it holds exactly what was added and was last
  // modified at `mtime_ns`.
  [[nodiscard]] std::string serialize(std::int64_t mtime_ns) const;

 private:
  std::vector<std::uint32_t> counts_;
  std::uint64_t size_ = 0;
  bool ends_with_line_end_ = false;
};

class LineIndex {
 public:
  // The index in `bytes` when it describes an entry of `size` bytes last modified at `mtime_ns`.
  [[nodiscard]] static std::optional<LineIndex> parse(std::string_view bytes, std::uint64_t size,
                                                      std::int64_t mtime_ns);

  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] std::uint64_t line_ends() const { return line_ends_; }
  // A last line without a line feed counts as a line.
  [[nodiscard]] std::uint64_t total_lines() const { return line_ends_ + (size_ > 0 && !ends_with_line_end_ ? 1 : 0); }
  // The offset of the n-th line feed (n from 1, at most line_ends()) in the entry open at
  // `fd`, found by reading the one block that holds it; nullopt when the block disagrees with
  // the index or cannot be read.
  [[nodiscard]] std::optional<std::uint64_t> line_end_offset(int fd, std::uint64_t n) const;

 private:
  std::vector<std::uint32_t> counts_;
  std::uint64_t size_ = 0;
  std::uint64_t line_ends_ = 0;
  bool ends_with_line_end_ = false;
};

// ".<id>.lines" in the folder of the entry file `entry`.
[[nodiscard]] std::filesystem::path index_path(const std::filesystem::path& entry, std::string_view id);

// Writes a new index file (0600, exclusive, never through a link). A failure leaves no index,
// so readers scan; nobody else is told.
void write_index(const std::filesystem::path& path, std::string_view bytes);

// The index at `path` when it exists and describes the entry open at `entry_fd`.
[[nodiscard]] std::optional<LineIndex> load_index(const std::filesystem::path& path, int entry_fd);

// Modification time of fstat/stat results in nanoseconds.
[[nodiscard]] std::int64_t mtime_ns(const struct stat& st);

}  // namespace tool_output::internal
