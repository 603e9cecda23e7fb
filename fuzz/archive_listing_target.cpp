// Archive listings in the helper's own code: hostile bytes as ZIP, tar, tar.gz and gzip give a
// listing of at most 2,000 entries or a message, and an entry found by a listed name stays
// within its cap.
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "extraction/internal/archive_jobs.h"
#include "extraction/archives.h"
#include "fuzz_check.h"

namespace {

// The listing's entries, read back from the helper's wire form; nothing when the job failed.
std::vector<extraction::ArchiveEntry> check_listing(const base::Result<std::string>& listing) {
  if (!listing) {
    fuzz::check(!listing.error().empty(), "an empty error");
    return {};
  }
  auto list = extraction::entries_from_wire(*listing);
  fuzz::check(list.has_value(), "a listing the program cannot read back");
  if (!list) return {};
  fuzz::check(list->size() <= extraction::kMaxListedEntries, "more than 2,000 entries");
  return std::move(*list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  office_formats::TextLimits limits = office_formats::TextLimits::for_file(size);
  check_listing(extraction::zip_list_job({bytes, "{}", limits}));
  for (const char* args : {R"({"gzip":false})", R"({"gzip":true})"}) {
    const auto list = check_listing(extraction::tar_list_job({bytes, args, limits}));
    if (list.empty()) continue;
    nlohmann::json entry_args = nlohmann::json::parse(args);
    entry_args["name"] = list[0].path;
    const auto content = extraction::tar_entry_job({bytes, entry_args.dump(), limits});
    if (content) fuzz::check(content->size() <= extraction::kMaxEntryBytes, "an entry past its cap");
  }
  const auto text = extraction::gz_job({bytes, "{}", limits});
  if (text) fuzz::check(text->size() <= extraction::kMaxTarBytes, "gzip output past its cap");
  return 0;
}
