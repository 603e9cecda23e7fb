#include "tool_output/internal/line_index.h"

#include <fcntl.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/read_prefix.h"
#include "base/fnv1a.h"
#include "base/io_error.h"
#include "base/unique_fd.h"

namespace tool_output::internal {
namespace {

// Layout of an index file, in the machine's byte order (it never leaves the machine): the magic,
// the block size, flags (bit 0: the entry ends with a line feed), the entry's size and
// modification time, one count per block, and a check sum of all that (a count gone wrong
// would shift every line after it, which the one block a read looks at cannot show).
constexpr char kMagic[8] = {'a', 'm', 'b', 'l', 'i', 'n', 'e', '1'};
constexpr std::size_t kHeader = 32;
constexpr std::uint32_t kEndsWithLineEnd = 1;
// An entry holds at most 64 MiB and the stop marker: its index is a few KiB.
constexpr std::size_t kLargestIndex = kHeader + 4 * 2048 + 8;

std::uint64_t check_sum(std::string_view bytes) { return base::fnv1a_64(bytes); }

std::uint64_t blocks_for(std::uint64_t size) { return (size + kIndexBlock - 1) / kIndexBlock; }

template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

template <class T>
T get(std::string_view in, std::size_t at) {
  T value;
  std::memcpy(&value, in.data() + at, sizeof value);
  return value;
}

}  // namespace

std::uint64_t count_line_ends(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Each compare leaves 0xFF in the lanes holding a line feed; subtracting it adds one per lane.
  // A lane's counter is summed out before it can pass 255.
  const __m128i line_feed = _mm_set1_epi8('\n');
  while (n - i >= 16) {
    const std::size_t rounds = std::min<std::size_t>((n - i) / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t r = 0; r < rounds; ++r, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, line_feed));
    }
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count +=
        static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

void LineCounter::add(std::string_view bytes) {
  if (bytes.empty()) return;
  counts_.resize(blocks_for(size_ + bytes.size()), 0);
  while (!bytes.empty()) {
    const std::size_t block = size_ / kIndexBlock;
    const std::size_t room = kIndexBlock - size_ % kIndexBlock;
    const std::string_view piece = bytes.substr(0, room);
    counts_[block] += static_cast<std::uint32_t>(count_line_ends(piece));
    size_ += piece.size();
    bytes.remove_prefix(piece.size());
    ends_with_line_end_ = piece.back() == '\n';
  }
}

std::string LineCounter::serialize(std::int64_t mtime) const {
  std::string out(kMagic, sizeof kMagic);
  put<std::uint32_t>(out, kIndexBlock);
  put<std::uint32_t>(out, ends_with_line_end_ ? kEndsWithLineEnd : 0);
  put<std::uint64_t>(out, size_);
  put<std::int64_t>(out, mtime);
  for (std::uint32_t c : counts_) put(out, c);
  put<std::uint64_t>(out, check_sum(out));
  return out;
}

std::optional<LineIndex> LineIndex::parse(std::string_view bytes, std::uint64_t size, std::int64_t mtime) {
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  const auto flags = get<std::uint32_t>(bytes, 12);
  if (get<std::uint32_t>(bytes, 8) != kIndexBlock || (flags & ~kEndsWithLineEnd) != 0) return std::nullopt;
  if (get<std::uint64_t>(bytes, 16) != size || get<std::int64_t>(bytes, 24) != mtime) return std::nullopt;
  const std::uint64_t blocks = blocks_for(size);
  if (bytes.size() != kHeader + 4 * blocks + 8) return std::nullopt;
  if (get<std::uint64_t>(bytes, bytes.size() - 8) != check_sum(bytes.substr(0, bytes.size() - 8))) return std::nullopt;
  LineIndex index;
  index.size_ = size;
  index.ends_with_line_end_ = (flags & kEndsWithLineEnd) != 0;
  index.counts_.resize(blocks);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const auto c = get<std::uint32_t>(bytes, kHeader + 4 * b);
    // A block cannot hold more line feeds than bytes.
    if (c > std::min<std::uint64_t>(kIndexBlock, size - b * kIndexBlock)) return std::nullopt;
    index.counts_[b] = c;
    index.line_ends_ += c;
  }
  return index;
}

std::optional<std::uint64_t> LineIndex::line_end_offset(int fd, std::uint64_t n) const {
  if (n == 0 || n > line_ends_) return std::nullopt;
  std::uint64_t before = 0;
  std::size_t block = 0;
  while (before + counts_[block] < n) before += counts_[block++];
  const std::uint64_t start = std::uint64_t(block) * kIndexBlock;
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kIndexBlock, size_ - start));
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    ssize_t r = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(start + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  if (count_line_ends(bytes) != counts_[block]) return std::nullopt;
  const char* at = bytes.data();
  const char* end = at + length;
  for (std::uint64_t left = n - before;; ++at) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (--left == 0) return start + static_cast<std::uint64_t>(at - bytes.data());
  }
}

std::filesystem::path index_path(const std::filesystem::path& entry, std::string_view id) {
  return entry.parent_path() / ("." + std::string(id) + ".lines");
}

void write_index(const std::filesystem::path& path, std::string_view bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  const bool written = base::write_all(fd.get(), bytes) == 0;
  if (fd.close() != 0 || !written) ::unlink(path.c_str());
}

std::optional<LineIndex> load_index(const std::filesystem::path& path, int entry_fd) {
  struct stat entry {};
  if (::fstat(entry_fd, &entry) != 0) return std::nullopt;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // One byte past the largest index tells one that cannot be ours.
  auto bytes = base::read_prefix(fd.get(), kLargestIndex + 1);
  fd.reset();
  if (!bytes) return std::nullopt;
  return LineIndex::parse(*bytes, static_cast<std::uint64_t>(entry.st_size), mtime_ns(entry));
}

std::int64_t mtime_ns(const struct stat& st) {
  return std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + std::int64_t(st.st_mtim.tv_nsec);
}

}  // namespace tool_output::internal
