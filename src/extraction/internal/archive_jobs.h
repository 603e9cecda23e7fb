#pragma once
// The helper's side of archives, gzip and image text: the jobs, and the tar stream they read.
//
// Thread-safety: a TarStream belongs to one thread; the jobs are pure.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extraction/guard.h"
#include "extraction/raster_image.h"

namespace extraction {

// A gzip (RFC 1952) decoder over bytes in memory, giving at most `cap` bytes of output, 32 KiB at a
// time. Concatenated members are read on; bytes after the last member that start no member are ignored.
class GzipStream {
 public:
  GzipStream(std::string_view bytes, std::uint64_t cap);
  GzipStream(GzipStream&&) noexcept;
  ~GzipStream();
  // The next piece of output; empty at the end (or at the cap). A broken stream is the decoder's words.
  [[nodiscard]] base::Result<std::string_view> next();
  [[nodiscard]] bool cut() const { return cut_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t left_;
  bool cut_ = false;
};

// The archive's bytes as tar data: through a GzipStream, or the bytes themselves; in both cases at
// most `cap` bytes, and what lies beyond is as if it were not there.
class TarStream {
 public:
  TarStream(std::string_view bytes, bool gzip, std::uint64_t cap);
  [[nodiscard]] base::Result<std::string_view> next();

 private:
  std::string_view plain_;
  std::optional<GzipStream> gzip_;
};
[[nodiscard]] TarStream tar_reader(std::string_view bytes, bool gzip, std::uint64_t cap);

// What "zip_entry" and "tar_entry" answer: the entry's first kMaxEntryBytes, whether it goes on past
// them, and the size its archive declares (a text may be shown cut; a document cut is no document).
struct EntryContent {
  std::string bytes;
  bool cut = false;
  std::uint64_t declared_size = 0;
};
[[nodiscard]] std::string entry_content_wire(const EntryContent& content);
[[nodiscard]] base::Result<EntryContent> entry_content_from_wire(std::string wire);

// Jobs: "zip_list", "tar_list" (args {"gzip":b}) give the listing as entries_wire; "zip_entry", "tar_entry"
// (args {"name":s[,"gzip":b]}) the entry's content as entry_content_wire; "gz" the text of a gzip file.
[[nodiscard]] base::Result<std::string> zip_list_job(const JobInput& input);
[[nodiscard]] base::Result<std::string> zip_entry_job(const JobInput& input);
[[nodiscard]] base::Result<std::string> tar_list_job(const JobInput& input);
[[nodiscard]] base::Result<std::string> tar_entry_job(const JobInput& input);
[[nodiscard]] base::Result<std::string> gz_job(const JobInput& input);
// "image_text": a raster image sized, decoded, prepared and recognised.
[[nodiscard]] base::Result<std::string> image_text_job(const JobInput& input);

}  // namespace extraction
