#pragma once
// What a child's output stream leaves for its run: the first bytes, a ring of the latest and the
// total, optionally streamed whole into a tool-output entry, and the snapshot text made of them.
//
// Thread-safety: CapturedBytes has no lock; a DrainedOutput keeps it behind its own. Whoever
// reads the pipe holds that lock while appending to the spill (capture lock before spill lock).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/guarded.h"

namespace tool_output {
class EntryWriter;
}

namespace processes {

// What one stream left: the first bytes, a ring of the latest, and the total.
struct CapturedBytes {
  CapturedBytes(std::size_t head_limit, std::size_t tail_limit, std::shared_ptr<tool_output::EntryWriter> spill);

  std::string head;
  std::string tail_ring;  // capacity tail_limit; oldest byte at tail_start once full
  std::size_t tail_start = 0;
  std::uint64_t total = 0;
  std::size_t head_limit;
  std::size_t tail_limit;
  std::shared_ptr<tool_output::EntryWriter> spill;

  void push_bytes(std::string_view chunk);
  [[nodiscard]] std::string tail() const;
};

struct Snapshot {
  std::string text;
  bool truncated = false;
};
// Changes nothing.
[[nodiscard]] Snapshot assemble_snapshot(const CapturedBytes& output);
// Snapshots, then frees head and tail (total and spill stay).
[[nodiscard]] Snapshot snapshot_and_release(CapturedBytes& output);

// One captured stream, shared between the run, its pipe reader and the registry.
class DrainedOutput {
 public:
  DrainedOutput(std::size_t head_limit, std::size_t tail_limit, std::shared_ptr<tool_output::EntryWriter> spill)
      : bytes_(head_limit, tail_limit, std::move(spill)) {}

  void push_bytes(std::string_view chunk) {
    bytes_.with_lock([&](CapturedBytes& bytes) { bytes.push_bytes(chunk); });
  }
  [[nodiscard]] Snapshot snapshot() {
    return bytes_.with_lock([](const CapturedBytes& bytes) { return assemble_snapshot(bytes); });
  }
  [[nodiscard]] Snapshot snapshot_and_release() {
    return bytes_.with_lock([](CapturedBytes& bytes) { return processes::snapshot_and_release(bytes); });
  }

 private:
  base::Guarded<CapturedBytes> bytes_;
};

struct SpillResult {
  std::string id;
  std::uint64_t bytes = 0;
};
// Finishes the entry under its lock; an id only when kept.
[[nodiscard]] std::optional<SpillResult> finish_spill(const std::shared_ptr<tool_output::EntryWriter>& spill,
                                                      bool keep);

}  // namespace processes
