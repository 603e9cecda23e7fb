/*
 * Keeps a staged update on disk as a folder holding a package and a JSON record about it, and
 * keeps the report of an install attempt directly in the data folder. Writers turn a struct into
 * one JSON object and hand it to write_atomic_at; readers load the text through read_file_at and a
 * strict parser that gives nothing if a required field is missing or mistyped. read_meta,
 * write_meta and bytes_complete work relative to a directory descriptor such as the one open_stage
 * returns. The version helpers decide whether one version string is newer than another.
 */
#include "update_and_reporting/internal/staged_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <nlohmann/json.hpp>

#include "app_config/context.h"
#include "base/atomic_file.h"
#include "base/capped_read.h"
#include "base/io_error.h"
#include "base/trim.h"
#include "framework/app.h"
#include "framework/app_data_files.h"
#include "framework/json_index.h"

namespace update_and_reporting {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kMetaFile = "update.json";
constexpr std::string_view kPackageFile = "update.bin";

// The whole piece must be decimal digits: "12a", "-1", "+1", an empty piece and a value above 64
// bits all give nothing, while "007" gives 7.
std::optional<std::uint64_t> digits(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// A record is one JSON object with each name once; a repeated name could hide what it says.
std::optional<Json> parse_object(std::string_view text) {
  framework::JsonScanOptions options;
  options.duplicate_keys = framework::DuplicateKeys::Refuse;
  // The scan has to come first: Json::parse accepts a repeated name without an error, so the
  // duplicate could no longer be seen afterwards.
  auto index = framework::JsonIndex::scan(text, options);
  if (!index || !index->is_object()) return std::nullopt;
  // The false turns exceptions off; malformed text comes back as a discarded value, tested below.
  auto doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

std::optional<std::string> string_of(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> unsigned_of(const Json& doc, const char* key, std::uint64_t max) {
  auto it = doc.find(key);
  // The parser marks only non-negative integer literals as unsigned, so -1, 1.0 and "1" are
  // refused here.
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  auto v = it->get<std::uint64_t>();
  if (v > max) return std::nullopt;
  return v;
}

// The replace handler substitutes invalid UTF-8 in a string; the default handler would throw. The
// -1 keeps the output on one line.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

base::Result<base::UniqueFd> open_data_dir(const std::filesystem::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::fail(base::IoError::last().text());
  return fd;
}

}  // namespace

std::optional<VersionCore> version_core(std::string_view text) {
  text = base::trim_ascii_space(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Without a suffix find_first_of returns npos and the whole text stays.
  text = text.substr(0, text.find_first_of("-+"));
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    auto piece = text.substr(0, dot);
    auto value = digits(piece);
    if (!value) return std::nullopt;
    parts[i] = *value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return VersionCore{parts[0], parts[1], parts[2]};
}

// False as well when either side does not parse. Suffixes are gone by then, so "1.2.0" is not
// newer than "1.2.0-beta".
bool is_newer(std::string_view candidate, std::string_view current) {
  auto a = version_core(candidate);
  auto b = version_core(current);
  return a && b && *a > *b;
}

const std::string& running_version() {
  // Computed on the first call and kept, so the returned reference stays valid. The fallback still
  // parses, so is_newer can compare against it.
  static const std::string version = app_config::build_config().version.value_or("0.0.0");
  return version;
}

std::optional<std::filesystem::path> data_dir(const framework::App& app) {
  if (app.paths().data_dir.empty()) return std::nullopt;
  return app.paths().data_dir;
}

// The names written here must match those parse_meta looks up.
std::string meta_json(const StagedMeta& meta) {
  Json j;
  j["version"] = meta.version;
  j["signature"] = meta.signature;
  j["size"] = meta.size;
  j["attempts"] = meta.attempts;
  return dump(j);
}

std::optional<StagedMeta> parse_meta(std::string_view text) {
  auto doc = parse_object(text);
  if (!doc) return std::nullopt;
  auto version = string_of(*doc, "version");
  auto signature = string_of(*doc, "signature");
  auto size = unsigned_of(*doc, "size", UINT64_MAX);
  // The bound makes the narrowing cast below lossless: 4294967296 is refused instead of becoming
  // 0.
  auto attempts = unsigned_of(*doc, "attempts", UINT32_MAX);
  if (!version || !signature || !size || !attempts) return std::nullopt;
  return StagedMeta{*version, *signature, *size, static_cast<std::uint32_t>(*attempts)};
}

std::string report_json(const InstallAttempt& r) {
  Json j;
  j["trigger"] = r.trigger;
  j["fromVersion"] = r.from_version;
  j["toVersion"] = r.to_version;
  j["attempt"] = r.attempt;
  j["error"] = r.error ? Json(*r.error) : Json(nullptr);
  return dump(j);
}

std::optional<InstallAttempt> parse_report(std::string_view text) {
  auto doc = parse_object(text);
  if (!doc) return std::nullopt;
  InstallAttempt r;
  auto trigger = string_of(*doc, "trigger");
  auto from = string_of(*doc, "fromVersion");
  auto to = string_of(*doc, "toVersion");
  auto attempt = unsigned_of(*doc, "attempt", UINT32_MAX);
  if (!trigger || !from || !to || !attempt) return std::nullopt;
  // The error is optional: a missing name and null both leave it unset, but any other non-string
  // type rejects the whole report.
  if (auto it = doc->find("error"); it != doc->end()) {
    if (it->is_string())
      r.error = it->get<std::string>();
    else if (!it->is_null())
      return std::nullopt;
  }
  r.trigger = *trigger;
  r.from_version = *from;
  r.to_version = *to;
  r.attempt = static_cast<std::uint32_t>(*attempt);
  return r;
}

std::optional<QuitMarker> parse_quit_marker(std::string_view text) {
  auto doc = parse_object(text);
  if (!doc) return std::nullopt;
  auto version = string_of(*doc, "version");
  auto at = unsigned_of(*doc, "writtenAt", UINT64_MAX);
  if (!version || !at) return std::nullopt;
  return QuitMarker{*version, *at};
}

base::Result<base::UniqueFd> open_stage(const std::filesystem::path& data_dir, CreateStage create) {
  return open_own_folder(data_dir, framework::app_data::kStagedUpdate, create);
}

// Reads at most limit bytes of a regular file. A wrong file type or an oversized file gets a
// message with the file's name; an I/O failure leaves the switch and passes on its own text.
base::Result<std::string> read_file_at(int dir_fd, std::string_view name, std::uint64_t limit) {
  const std::string n(name);
  auto text = base::read_capped_regular(dir_fd, n, static_cast<std::size_t>(limit));
  if (text) return *std::move(text);
  switch (text.error().kind) {
    case base::CappedReadError::Kind::NotRegular: return base::fail("not a regular file: " + n);
    case base::CappedReadError::Kind::TooLarge: return base::fail("file too large: " + n);
    case base::CappedReadError::Kind::Io: break;
  }
  return base::fail(text.error().error.text());
}

// A missing, unreadable or malformed record all look the same to the caller: nothing.
std::optional<StagedMeta> read_meta(int stage_fd) {
  auto text = read_file_at(stage_fd, kMetaFile);
  if (!text) return std::nullopt;
  return parse_meta(*text);
}

base::Status write_meta(int stage_fd, const StagedMeta& meta) {
  return write_atomic_at(stage_fd, kMetaFile, meta_json(meta));
}

// Compares only the file type and length with the record; the content and the signature are not
// looked at.
bool bytes_complete(int stage_fd, const StagedMeta& meta) {
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW a link is examined itself, so it fails the regular-file test even if
  // its target has the right size.
  if (::fstatat(stage_fd, std::string(kPackageFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == meta.size;
}

// Errors are dropped, and a stage that does not exist is not an error.
void remove_stage(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // remove_all does not follow a link at the path itself; it removes the link.
  std::filesystem::remove_all(data_dir / framework::app_data::kStagedUpdate, ec);
}

// Best effort: without a data folder, or if opening or writing fails, the report is silently lost
// and the caller is not told.
void write_report(const framework::App& app, const InstallAttempt& report) {
  auto dir = data_dir(app);
  if (!dir) return;
  auto parent = open_data_dir(*dir);
  if (!parent) return;
  (void)write_atomic_at(parent->get(), framework::app_data::kUpdateReport, report_json(report));
}

std::optional<InstallAttempt> read_report(const std::filesystem::path& data_dir) {
  auto parent = open_data_dir(data_dir);
  if (!parent) return std::nullopt;
  auto text = read_file_at(parent->get(), framework::app_data::kUpdateReport);
  if (!text) return std::nullopt;
  return parse_report(*text);
}

}  // namespace update_and_reporting
