#include "base/little_endian.h"
#include "office_formats/ole2.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"

namespace office_formats {
namespace {

using base::le16;
using base::le32;
using base::le64;

constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::size_t kHeaderDifatEntries = 109;
constexpr std::size_t kEntrySize = 128;
// Real files nest a few storages deep; a deeper tree only makes the paths grow quadratically.
constexpr std::size_t kMaxDepth = 64;

// A directory name: UTF-16LE up to its terminator, unpaired surrogates as U+FFFD.
std::string entry_name(std::string_view entry) {
  std::size_t units = std::min<std::size_t>(le16(entry, 64) / 2, 32);
  std::string name;
  for (std::size_t i = 0; i < units; ++i) {
    char32_t unit = le16(entry, i * 2);
    if (unit == 0) break;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const char32_t low = le16(entry, (i + 1) * 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        base::append_utf8(name, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    base::append_utf8(name, unit);
  }
  return name;
}

// Splits "a/b" (a leading '/' ignored) into its names.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty()) names.push_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

struct RawEntry {
  std::uint8_t type = 0;  // 0 unused, 1 storage, 2 stream, 5 root
  std::string name;
  std::uint32_t left = kNoStream;
  std::uint32_t right = kNoStream;
  std::uint32_t child = kNoStream;
  std::uint32_t start = 0;
  std::uint64_t size = 0;
};

}  // namespace

bool has_ole2_signature(std::string_view bytes) { return bytes.starts_with(kSignature); }

base::Result<CompoundFile> CompoundFile::open(std::string_view bytes) {
  if (bytes.size() < 512 || !has_ole2_signature(bytes)) return base::fail("not an OLE2 compound file");
  CompoundFile file;
  file.bytes_ = bytes;
  const std::uint16_t sector_shift = le16(bytes, 30);
  const std::uint16_t mini_shift = le16(bytes, 32);
  if (sector_shift != 9 && sector_shift != 12) return base::fail("unsupported sector size");
  if (mini_shift != 6) return base::fail("unsupported mini sector size");
  file.sector_size_ = 1U << sector_shift;
  file.mini_sector_size_ = 1U << mini_shift;
  file.mini_cutoff_ = le32(bytes, 56);
  const bool version3 = le16(bytes, 26) == 3;
  if (bytes.size() <= file.sector_size_) return base::fail("no sectors");
  // Sector n starts at (n + 1) × sector size; a last sector cut short still counts.
  const std::uint64_t sector_count = (bytes.size() - file.sector_size_ + file.sector_size_ - 1) / file.sector_size_;
  file.sector_count_ = sector_count;
  const std::size_t per_sector = file.sector_size_ / 4;

  // The FAT's own sectors: 109 in the header, the rest in the DIFAT chain.
  const std::uint32_t fat_sector_count = le32(bytes, 44);
  if (fat_sector_count > sector_count) return base::fail("FAT larger than the file");
  std::vector<std::uint32_t> fat_sectors;
  fat_sectors.reserve(fat_sector_count);
  for (std::size_t i = 0; i < kHeaderDifatEntries && fat_sectors.size() < fat_sector_count; ++i) {
    fat_sectors.push_back(le32(bytes, 76 + i * 4));
  }
  std::uint32_t difat = le32(bytes, 68);
  std::uint64_t difat_seen = 0;
  while (fat_sectors.size() < fat_sector_count && difat != kEndOfChain && difat != kFreeSector) {
    if (difat >= sector_count) return base::fail("DIFAT sector out of range");
    if (++difat_seen > sector_count) return base::fail("DIFAT chain loops");
    const std::uint64_t at = (std::uint64_t{difat} + 1) * file.sector_size_;
    if (at + file.sector_size_ > bytes.size()) return base::fail("DIFAT sector cut short");
    for (std::size_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_sector_count; ++i) {
      fat_sectors.push_back(le32(bytes, at + i * 4));
    }
    difat = le32(bytes, at + (per_sector - 1) * 4);
  }
  file.fat_.reserve(fat_sectors.size() * per_sector);
  for (const std::uint32_t sector : fat_sectors) {
    if (sector == kFreeSector || sector == kEndOfChain) break;
    if (sector >= sector_count) return base::fail("FAT sector out of range");
    const std::uint64_t at = (std::uint64_t{sector} + 1) * file.sector_size_;
    for (std::size_t i = 0; i < per_sector; ++i) {
      file.fat_.push_back(at + i * 4 + 4 <= bytes.size() ? le32(bytes, at + i * 4) : kFreeSector);
    }
  }
  if (file.fat_.empty()) return base::fail("no FAT");

  // The directory: a chain of 128-byte entries, read whole (bounded by the file).
  ASSIGN_OR_RETURN(const std::string directory, file.read_chain(le32(bytes, 48), UINT64_MAX, false));
  const std::size_t entry_count = directory.size() / kEntrySize;
  if (entry_count == 0) return base::fail("empty directory");
  std::vector<RawEntry> raw(entry_count);
  for (std::size_t i = 0; i < entry_count; ++i) {
    const std::string_view entry = std::string_view(directory).substr(i * kEntrySize, kEntrySize);
    RawEntry& r = raw[i];
    r.type = static_cast<std::uint8_t>(entry[66]);
    if (r.type != 1 && r.type != 2 && r.type != 5) {
      r.type = 0;
      continue;
    }
    r.name = entry_name(entry);
    r.left = le32(entry, 68);
    r.right = le32(entry, 72);
    r.child = le32(entry, 76);
    r.start = le32(entry, 116);
    // Version 3 files may leave junk in the size's high half.
    r.size = version3 ? le32(entry, 120) : le64(entry, 120);
  }
  if (raw[0].type != 5) return base::fail("no root entry");

  // Walk each storage's sibling tree in order, every entry at most once, with explicit stacks so a
  // degenerate tree cannot exhaust the call stack.
  std::vector<bool> seen(entry_count, false);
  seen[0] = true;
  // Siblings must differ in name (ASCII case aside); a later one of the same name is left out, so
  // every listed entry is what its path finds.
  auto ordered_children = [&](std::uint32_t storage) {
    std::vector<std::uint32_t> out;
    std::vector<std::uint32_t> stack;
    std::unordered_set<std::string> names;
    std::uint32_t node = raw[storage].child;
    while (true) {
      while (node < entry_count && !seen[node] && raw[node].type != 0 && raw[node].type != 5) {
        seen[node] = true;
        stack.push_back(node);
        node = raw[node].left;
      }
      if (stack.empty()) break;
      const std::uint32_t top = stack.back();
      stack.pop_back();
      if (names.insert(base::ascii_lower(raw[top].name)).second) out.push_back(top);
      node = raw[top].right;
    }
    return out;
  };

  auto make_entry = [&](std::uint32_t id, std::uint32_t parent, std::string path) {
    const RawEntry& r = raw[id];
    Ole2Entry entry;
    entry.kind = r.type == 5 ? Ole2Entry::Kind::Root : r.type == 1 ? Ole2Entry::Kind::Storage : Ole2Entry::Kind::Stream;
    entry.name = r.name;
    entry.path = std::move(path);
    entry.size = entry.kind == Ole2Entry::Kind::Storage ? 0 : r.size;
    entry.id = id;
    entry.parent = parent;
    file.entries_.push_back(std::move(entry));
    file.starts_[id] = r.start;
  };
  file.starts_.assign(entry_count, kEndOfChain);
  make_entry(0, 0, "");
  struct Level {
    std::uint32_t storage;
    std::string path;
    std::vector<std::uint32_t> children;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  levels.push_back({0, "", ordered_children(0)});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.children.size()) {
      levels.pop_back();
      continue;
    }
    const std::uint32_t id = level.children[level.next++];
    std::string path = level.path.empty() ? raw[id].name : level.path + "/" + raw[id].name;
    make_entry(id, level.storage, path);
    if (raw[id].type == 1) {
      if (levels.size() >= kMaxDepth) return base::fail("storages nested too deep");
      std::vector<std::uint32_t> children = ordered_children(id);
      levels.push_back({id, std::move(path), std::move(children)});
    }
  }

  // The mini stream lives in the root's chain; the mini FAT in its own chain.
  const RawEntry& root = raw[0];
  file.mini_stream_size_ = root.size;
  const std::uint32_t mini_fat_start = le32(bytes, 60);
  if (mini_fat_start != kEndOfChain && mini_fat_start != kFreeSector) {
    auto mini_fat = file.read_chain(mini_fat_start, UINT64_MAX, false);
    if (mini_fat) {
      file.mini_fat_.reserve(mini_fat->size() / 4);
      for (std::size_t at = 0; at + 4 <= mini_fat->size(); at += 4) file.mini_fat_.push_back(le32(*mini_fat, at));
    }
  }
  if (root.size > 0 && root.start <= kMaxRegularSector) {
    const std::uint64_t needed = (root.size + file.sector_size_ - 1) / file.sector_size_;
    std::vector<bool> visited(file.fat_.size(), false);
    std::uint32_t sector = root.start;
    while (file.mini_stream_sectors_.size() < needed && sector < file.fat_.size() && sector < sector_count &&
           !visited[sector]) {
      visited[sector] = true;
      file.mini_stream_sectors_.push_back(sector);
      sector = file.fat_[sector];
    }
  }
  return file;
}

base::Result<std::string> CompoundFile::read_chain(std::uint32_t start, std::uint64_t bytes, bool mini) const {
  const std::vector<std::uint32_t>& table = mini ? mini_fat_ : fat_;
  const std::uint32_t unit = mini ? mini_sector_size_ : sector_size_;
  std::string out;
  if (bytes == 0) return out;
  if (bytes != UINT64_MAX) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, bytes_.size())));
  // The sectors taken, checked for repeats at the end: that costs what the read costs, not a
  // table as large as the FAT for every small stream.
  std::vector<std::uint32_t> taken;
  std::uint32_t sector = start;
  while (out.size() < bytes) {
    if (sector == kEndOfChain) {
      if (bytes == UINT64_MAX) break;
      return base::fail("stream ends before its size");
    }
    if (sector >= table.size()) return base::fail("sector out of range");
    // A chain longer than the file has sectors has visited some sector twice.
    if (taken.size() >= (mini ? mini_stream_size_ / unit + 1 : sector_count_)) return base::fail("sector chain loops");
    taken.push_back(sector);
    const std::uint64_t want = std::min<std::uint64_t>(unit, bytes - out.size());
    if (mini) {
      // Mini sector n is at n × 64 in the mini stream, which is spread over the root's sectors.
      const std::uint64_t offset = std::uint64_t{sector} * unit;
      if (offset + want > mini_stream_size_) return base::fail("mini sector outside the mini stream");
      const std::uint64_t index = offset / sector_size_;
      if (index >= mini_stream_sectors_.size()) return base::fail("mini stream cut short");
      const std::uint64_t at = (std::uint64_t{mini_stream_sectors_[index]} + 1) * sector_size_ + offset % sector_size_;
      if (at + want > bytes_.size()) return base::fail("mini sector past the end of the file");
      out.append(bytes_.substr(at, want));
    } else {
      const std::uint64_t at = (std::uint64_t{sector} + 1) * sector_size_;
      if (at >= bytes_.size()) return base::fail("sector past the end of the file");
      const std::uint64_t have = std::min<std::uint64_t>(want, bytes_.size() - at);
      if (have < want && bytes != UINT64_MAX) return base::fail("sector past the end of the file");
      out.append(bytes_.substr(at, have));
    }
    sector = table[sector];
  }
  std::sort(taken.begin(), taken.end());
  if (std::adjacent_find(taken.begin(), taken.end()) != taken.end()) return base::fail("sector chain loops");
  return out;
}

const Ole2Entry* CompoundFile::find(std::string_view path) const {
  const std::vector<std::string_view> names = split_path(path);
  const Ole2Entry* current = &entries_.front();
  for (const std::string_view name : names) {
    const Ole2Entry* next = nullptr;
    for (const Ole2Entry& entry : entries_) {
      if (entry.parent == current->id && &entry != &entries_.front() && base::ascii_iequals(entry.name, name)) {
        next = &entry;
        break;
      }
    }
    if (next == nullptr) return nullptr;
    current = next;
  }
  return current;
}

std::vector<const Ole2Entry*> CompoundFile::children(std::string_view storage_path) const {
  std::vector<const Ole2Entry*> out;
  const Ole2Entry* storage = find(storage_path);
  if (storage == nullptr || storage->kind == Ole2Entry::Kind::Stream) return out;
  for (const Ole2Entry& entry : entries_) {
    if (entry.parent == storage->id && &entry != &entries_.front()) out.push_back(&entry);
  }
  return out;
}

bool CompoundFile::has_stream(std::string_view path) const {
  const Ole2Entry* entry = find(path);
  return entry != nullptr && entry->kind == Ole2Entry::Kind::Stream;
}

base::Result<std::string> CompoundFile::read(std::string_view stream_path, std::size_t cap) const {
  const Ole2Entry* entry = find(stream_path);
  if (entry == nullptr || entry->kind != Ole2Entry::Kind::Stream) return base::fail("no such stream");
  return read(*entry, cap);
}

base::Result<std::string> CompoundFile::read(const Ole2Entry& stream, std::size_t cap) const {
  if (stream.kind != Ole2Entry::Kind::Stream) return base::fail("not a stream");
  if (stream.id >= starts_.size()) return base::fail("entry of another file");
  const std::uint64_t bytes = std::min<std::uint64_t>(stream.size, cap);
  if (bytes == 0) return std::string();
  return read_chain(starts_[stream.id], bytes, stream.size < mini_cutoff_);
}

}  // namespace office_formats
