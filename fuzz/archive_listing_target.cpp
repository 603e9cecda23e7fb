// Archive listings in the helper's own code: hostile bytes as ZIP, tar, tar.gz and gzip give a
// listing of at most 2,000 entries or a message, and an entry found by a listed name stays
// within its cap.
#include <nlohmann/json.hpp>

#include "extraction/archive_jobs.h"
#include "extraction/archives.h"
#include "fuzz_check.h"

namespace {

void check_listing(const base::Result<std::string>& listing) {
  if (!listing) {
    fuzz::check(!listing.error().empty(), "an empty error");
    return;
  }
  const auto list = nlohmann::json::parse(*listing, nullptr, false);
  fuzz::check(list.is_array(), "a listing that is no JSON array");
  fuzz::check(list.size() <= extract::kMaxListedEntries, "more than 2,000 entries");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  extract::TextLimits limits = extract::TextLimits::for_file(size);
  check_listing(extract::zip_list_job({bytes, "{}", limits}));
  for (const char* args : {R"({"gzip":false})", R"({"gzip":true})"}) {
    const auto listing = extract::tar_list_job({bytes, args, limits});
    check_listing(listing);
    if (!listing) continue;
    const auto list = nlohmann::json::parse(*listing, nullptr, false);
    if (list.empty()) continue;
    nlohmann::json entry_args = nlohmann::json::parse(args);
    entry_args["name"] = list[0]["path"];
    const auto content = extract::tar_entry_job({bytes, entry_args.dump(), limits});
    if (content) fuzz::check(content->size() <= extract::kMaxEntryBytes, "an entry past its cap");
  }
  const auto text = extract::gz_job({bytes, "{}", limits});
  if (text) fuzz::check(text->size() <= extract::kMaxTarBytes, "gzip output past its cap");
  return 0;
}
