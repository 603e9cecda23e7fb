// office_formats::CompoundFile: hostile compound files open or fail, every listed entry is found
// again by its path, and no read passes its cap or the stream's declared size.
#include <algorithm>

#include "fuzz_check.h"
#include "office_formats/ole2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  auto file = office_formats::CompoundFile::open(bytes);
  if (!file) {
    fuzz::check(!file.error().empty(), "an empty error");
    return 0;
  }
  const auto entries = file->entries();
  fuzz::check(!entries.empty() && entries[0].kind == office_formats::Ole2Entry::Kind::Root, "no root first");
  fuzz::check(entries.size() <= size / 128 + 1, "more entries than the directory can hold");
  for (const auto& entry : entries) {
    // Names holding '/' (which the format forbids) or empty names cannot be reached by a path.
    bool reachable = true;
    for (const auto* e = &entry; e != nullptr && e->id != 0;) {
      if (e->name.empty() || e->name.find('/') != std::string::npos) reachable = false;
      const auto parent =
          std::find_if(entries.begin(), entries.end(), [&](const auto& p) { return p.id == e->parent; });
      e = parent == entries.end() ? nullptr : &*parent;
    }
    if (reachable) fuzz::check(file->find(entry.path) != nullptr, "a listed entry is not found", entry.path);
    if (entry.kind != office_formats::Ole2Entry::Kind::Stream) continue;
    constexpr std::size_t kCap = 1 << 16;
    auto read = file->read(entry, kCap);
    if (read) {
      fuzz::check(read->size() == std::min<std::uint64_t>(entry.size, kCap), "a read of another length", entry.path);
    }
  }
  (void)file->children("");
  return 0;
}
