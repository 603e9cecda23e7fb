/*
 * Turns stat data into a file record and the record into JSON text. file_info does the stat call
 * and leaves the mapping to file_info_of, which also serves callers that already hold a stat
 * result.
 */
#include "fs_records/file_record.h"

#include <nlohmann/json.hpp>

#include "base/io_error.h"
#include "base/utf8.h"
#include "file_history/read_ledger.h"
#include "workspace_access/path_segments.h"

namespace fs_records {

std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

std::string file_info_members(const ZorivuFileInfo& info) {
  using Json = nlohmann::ordered_json;
  Json j = Json::object();
  j["path"] = info.path;
  j["name"] = info.name;
  j["isDir"] = info.is_dir;
  j["size"] = info.size;
  j["modifiedMs"] = info.modified_ms ? Json(*info.modified_ms) : Json(nullptr);
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw instead.
  std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Drops the closing brace, leaving text that ends in "modifiedMs":null or a number, so an
  // appended key must start with a comma.
  text.pop_back();
  return text;
}

std::string file_info_json(const ZorivuFileInfo& info) { return file_info_members(info) + "}"; }

std::optional<std::uint64_t> modified_ms(const struct stat& st) {
  return file_history::FileMeta::from_stat(st).modified_ms;
}

ZorivuFileInfo file_info_of(const std::filesystem::path& path, const struct stat& st) {
  return {path_text(path), workspace_access::leaf_name(path), S_ISDIR(st.st_mode),
          static_cast<std::uint64_t>(st.st_size), modified_ms(st)};
}

base::Result<ZorivuFileInfo> file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::IoError::last().text());
  return file_info_of(path, st);
}

}  // namespace fs_records
