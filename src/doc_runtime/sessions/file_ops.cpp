/*
 * Carries out the file operations on a session: write, edit, view, list outputs, and compare
 * output snapshots. Each path from the model is first resolved by the session, which names its
 * area and host path; the file is then opened or replaced relative to a directory descriptor.
 * Writing and editing take the per-file lock, work out the growth, ask the quota and only then
 * replace the file as a whole. Results carry model-side paths and write their own JSON. Snapshots
 * are taken before and after a run and compared by time stamp and size.
 */
#include "doc_runtime/sessions/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>

#include "base/read_prefix.h"
#include "base/ascii.h"
#include "base/io_error.h"
#include "base/json_arguments.h"
#include "base/json_string.h"
#include "base/utf8.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/sessions/internal/file_helpers.h"
#include "doc_runtime/sessions/file_text.h"
#include "doc_runtime/sessions/internal/model_paths.h"
#include "file_tools/image_read.h"
#include "framework/json_index.h"

namespace doc_runtime::files {
namespace fs = std::filesystem;
using session::Session;
using session::SessionArea;

namespace {

std::string lossy_name(const fs::path& p) { return base::utf8_lossy(p.filename().string()); }

// What the system refuses for its length alone (a name over NAME_MAX, the whole over PATH_MAX,
// which counts the closing NUL): refused before a folder is made on its way.
bool too_long_for_the_system(const fs::path& host) {
  // Lengths are in bytes, not characters, so an "ä" in UTF-8 counts twice. With Linux's PATH_MAX
  // of 4096, a path of 4095 bytes passes and one of 4096 is refused.
  if (host.native().size() >= PATH_MAX) return true;
  return std::ranges::any_of(host, [](const fs::path& part) { return part.native().size() > NAME_MAX; });
}

// Names of temporary files, which a directory view leaves out.
bool is_hidden_temp(std::string_view lossy) { return lossy.starts_with(".zorv-") || lossy.starts_with(".zorivu-tmp-"); }

}  // namespace

// Reads the edits member by member instead of through a parsed object, because a parsed object
// would silently keep one of two equal keys. {"oldStr":"a","oldStr":"b","newStr":"c"} is therefore
// refused as a duplicate field. Unknown keys are ignored, and the first bad element fails the
// whole list.
base::Result<std::vector<Edit>> read_edits(std::string_view json_text) {
  auto elements = framework::json_array_elements(json_text);
  // The text is parsed again only to name the wrong type in the message; the `false` argument
  // turns off exceptions, so malformed JSON gives a discarded value instead of a throw.
  if (!elements) return base::fail(base::invalid_type(nlohmann::json::parse(json_text, nullptr, false), "a sequence"));
  std::vector<Edit> out;
  for (std::string_view element : *elements) {
    auto index = framework::JsonIndex::scan(element);
    if (!index || !index->is_object())
      return base::fail(base::invalid_type(nlohmann::json::parse(element, nullptr, false), "struct Edit"));
    std::optional<std::string> old_str, new_str;
    for (const auto& [key, raw] : index->members()) {
      if (key != "oldStr" && key != "newStr") continue;
      // An empty slot doubles as the "not seen yet" mark, so an empty string still counts as
      // given. Whether oldStr may be empty is decided later, by str_replace.
      auto& slot = key == "oldStr" ? old_str : new_str;
      if (slot) return base::fail(base::duplicate_field(key));
      auto text = base::to_string(nlohmann::json::parse(raw, nullptr, false));
      if (!text) return base::fail(text.error());
      slot = std::move(*text);
    }
    if (!old_str) return base::fail(base::missing_field("oldStr"));
    if (!new_str) return base::fail(base::missing_field("newStr"));
    out.push_back(Edit{std::move(*old_str), std::move(*new_str)});
  }
  return out;
}

std::string WriteResult::json() const {
  std::string out = "{\"path\":";
  base::append_json_string(out, path);
  return out + ",\"bytes\":" + std::to_string(bytes) + "}";
}

std::string StrReplaceResult::json() const {
  std::string out = "{\"path\":";
  base::append_json_string(out, path);
  return out + ",\"editsApplied\":" + std::to_string(edits_applied) + "}";
}

std::string ViewResult::json() const {
  std::string out = "{\"kind\":";
  // Starts each variant with its kind and path, so every branch must call it before adding its own
  // members.
  const auto head = [&](std::string_view kind) {
    out += fmt::format("\"{}\",\"path\":", kind);
    base::append_json_string(out, path);
  };
  if (const auto* t = std::get_if<ViewText>(&body)) {
    head("text");
    out += ",\"content\":";
    base::append_json_string(out, t->content);
    out += fmt::format(",\"totalLines\":{},\"truncated\":{}", t->total_lines, t->truncated);
  } else if (const auto* d = std::get_if<ViewDirectory>(&body)) {
    head("directory");
    out += ",\"entries\":[";
    for (std::size_t i = 0; i < d->entries.size(); ++i) {
      if (i) out += ',';
      // The tripled brace in the format below is the end of a placeholder plus one escaped brace
      // that closes the entry.
      out += "{\"name\":";
      base::append_json_string(out, d->entries[i].name);
      out += fmt::format(",\"isDir\":{},\"size\":{}}}", d->entries[i].is_dir, d->entries[i].size);
    }
    out += "]";
  } else if (const auto* img = std::get_if<ViewImage>(&body)) {
    head("image");
    out += ",\"name\":";
    base::append_json_string(out, img->name);
    out += ",\"mediaType\":";
    base::append_json_string(out, img->media_type);
    out += ",\"data\":";
    base::append_json_string(out, img->data);
    // Width, height and the resized mark are left out when unknown, not written as null.
    if (img->width) out += fmt::format(",\"width\":{}", *img->width);
    if (img->height) out += fmt::format(",\"height\":{}", *img->height);
    if (img->resized) out += fmt::format(",\"resized\":{}", *img->resized);
  } else {
    head("binary");
    // The last alternative of the variant. If another body type is added without its own branch,
    // std::get throws here.
    out += fmt::format(",\"size\":{}", std::get<ViewBinary>(body).size);
  }
  return out + "}";
}

std::string output_files_json(const std::vector<OutputFile>& files) {
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (i) out += ',';
    out += "{\"runtimePath\":";
    base::append_json_string(out, f.runtime_path);
    out += ",\"hostPath\":";
    base::append_json_string(out, f.host_path);
    out += ",\"name\":";
    base::append_json_string(out, f.name);
    // The digest goes in unescaped because sha256_of yields lower-case hex digits only.
    out += fmt::format(",\"size\":{},\"sha256\":\"{}\"}}", f.size, f.sha256);
  }
  return out + "]";
}

// Creates or wholly replaces one file, making missing parent folders on the way. The checks that
// need no folder (permission, length, existing folder) come before parent_dir, so a refusal there
// leaves no new folders behind.
DocResult<WriteResult> write_file(const Session& s, const workspace_access::FileWriteLocks& locks,
                                  std::string_view path, std::string_view content) {
  ASSIGN_OR_RETURN(auto resolved, s.resolve(path));
  TRY(s.writable(resolved, path));
  if (too_long_for_the_system(resolved.host))
    return std::unexpected(fs_err(path, "Datei nicht schreibbar", base::IoError::from_errno(ENAMETOOLONG)));
  // Held until return, so the size the quota is based on and the replacement see no other writer
  // that uses the same locks.
  const auto lock = locks.acquire(resolved.host);
  std::error_code ec;
  // An error here counts as "not a folder"; the stat relative to the opened parent below decides
  // for good.
  if (fs::is_directory(resolved.host, ec)) return std::unexpected(is_folder());
  ASSIGN_OR_RETURN(auto parent, s.parent_dir(resolved, path, safe_fs::Create::Yes));
  auto& [dir, name] = parent;
  auto st = safe_fs::sys::stat_at(dir, name);
  if (!st) return std::unexpected(fs_err(path, "Datei nicht lesbar", st.error()));
  std::uint64_t old_size = 0;
  // An empty result means the name does not exist yet: old_size stays 0 and the whole content
  // counts as growth.
  if (*st) {
    if ((*st)->kind == safe_fs::StatKind::Directory) return std::unexpected(is_folder());
    // Neither file nor folder, so it is refused as outside the session instead of being replaced.
    if ((*st)->kind != safe_fs::StatKind::File) return std::unexpected(outside_session(path));
    old_size = (*st)->size;
  }
  // Only growth is charged: going from 100 to 150 bytes asks for 50, going from 150 to 100 asks
  // for 0. The comparison also keeps the unsigned subtraction from wrapping.
  TRY(s.check_quota(content.size() > old_size ? content.size() - old_size : 0));
  if (auto done = dir.replace(name, content); !done)
    return std::unexpected(fs_err(path, "Datei nicht schreibbar", done.error()));
  return WriteResult{s.runtime_path(resolved.host), content.size()};
}

// Applies the edits in order to a copy in memory and writes once at the end, so a failing edit
// leaves the file unchanged. Each edit sees the result of the ones before it: with "a" to "b" and
// then "b" to "c", a file holding just "a" ends as "c". Parent folders are not created, since the
// file must exist.
DocResult<StrReplaceResult> str_replace(const Session& s, const workspace_access::FileWriteLocks& locks,
                                        std::string_view path, const std::vector<Edit>& edits) {
  if (edits.empty() || edits.size() > kMaxEdits)
    return std::unexpected(
        err(DocErrorCode::EditNotFound, fmt::format("Bitte 1 bis {} Änderungen angeben.", kMaxEdits)));
  ASSIGN_OR_RETURN(auto resolved, s.resolve(path));
  TRY(s.writable(resolved, path));
  // Held from the read to the rename, so an edit of the same file in between is never lost.
  const auto lock = locks.acquire(resolved.host);
  ASSIGN_OR_RETURN(auto parent, s.parent_dir(resolved, path, safe_fs::Create::No));
  auto& [dir, name] = parent;
  auto fd = safe_fs::sys::open_at(dir, name, false);
  if (!fd) return std::unexpected(fs_err(path, "Datei nicht lesbar", fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected(DocRuntimeError::io("Datei nicht lesbar", base::IoError::last()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(err(DocErrorCode::NotFound, fmt::format("Nicht gefunden: {}", path)));
  const auto too_large = [] { return err(DocErrorCode::FileTooLarge, "Die Datei ist zu groß zum Bearbeiten."); };
  if (static_cast<std::uint64_t>(st.st_size) > kEditLimit) return std::unexpected(too_large());
  // Reads one byte more than allowed, so a file that grew after fstat shows up as too large
  // instead of being cut and written back short.
  auto bytes = base::read_prefix(fd->get(), static_cast<std::size_t>(kEditLimit + 1));
  if (!bytes) return std::unexpected(DocRuntimeError::io("Datei nicht lesbar", bytes.error()));
  if (bytes->size() > kEditLimit) return std::unexpected(too_large());
  // Invalid UTF-8 is refused, not repaired, because the edited text replaces the whole file and
  // altered bytes would be saved with it.
  if (!base::is_valid_utf8(*bytes))
    return std::unexpected(err(DocErrorCode::EditNotFound, "Die Datei ist keine UTF-8-Textdatei."));
  std::string text = std::move(*bytes);
  const std::uint64_t old_size = static_cast<std::uint64_t>(st.st_size);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const auto& e = edits[i];
    // Messages count edits from 1.
    const std::size_t n = i + 1;
    // An empty needle would be found at position 0 of every text, so it is refused before the
    // search.
    if (e.old_str.empty())
      return std::unexpected(err(DocErrorCode::EditNotFound, fmt::format("Änderung {}: oldStr ist leer.", n)));
    const std::size_t at = text.find(e.old_str);
    if (at == std::string::npos)
      return std::unexpected(
          err(DocErrorCode::EditNotFound, fmt::format("Änderung {}: oldStr kommt in der Datei nicht vor.", n)));
    // The second search starts behind the first match; a hit means the place is not unique, and no
    // edit is guessed.
    if (text.find(e.old_str, at + e.old_str.size()) != std::string::npos)
      return std::unexpected(
          err(DocErrorCode::EditAmbiguous,
              fmt::format("Änderung {}: oldStr kommt mehrfach vor; bitte mehr Kontext angeben.", n)));
    text.replace(at, e.old_str.size(), e.new_str);
  }
  // Charged once for the net change of all edits, so an edit that grows the text can be offset by
  // another that shrinks it.
  TRY(s.check_quota(text.size() > old_size ? text.size() - old_size : 0));
  if (auto done = dir.replace(name, text); !done)
    return std::unexpected(fs_err(path, "Datei nicht schreibbar", done.error()));
  return StrReplaceResult{s.runtime_path(resolved.host), edits.size()};
}

// Shows a path as one of four bodies, chosen by what was opened: an image by its extension, other
// files as text or binary by content, and folders as a listing. Anything else is reported as not
// found. The range matters only for text.
DocResult<ViewResult> view(const Session& s, std::string_view path, std::optional<std::int64_t> range_start,
                           std::optional<std::int64_t> range_end) {
  ASSIGN_OR_RETURN(auto resolved, s.resolve(path));
  ViewResult out;
  out.path = s.runtime_path(resolved.host);
  // The root is the folder of the area the path resolved to, so viewing is not limited to outputs.
  ASSIGN_OR_RETURN(auto opened, open_entry(session::area_folder(s, resolved.area), resolved.host, path));
  auto& [fd, real, st] = opened;
  if (S_ISREG(st.st_mode)) {
    const std::string ext = base::ascii_lower(base::utf8_lossy(resolved.host.extension().string()));
    if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".bmp" || ext == ".webp") {
      // Hands over the opened descriptor, so the image is read from the file whose type was just
      // checked. `fd` is spent afterwards, which is fine because this branch returns.
      auto image = file_tools::encode_image_reader(resolved.host, std::move(fd), std::nullopt);
      if (!image) return std::unexpected(DocRuntimeError::io("Bild nicht lesbar", image.error()));
      out.body = ViewImage{image->name, image->media_type, image->data, image->width, image->height, image->resized};
      return out;
    }
    auto bytes = base::read_prefix(fd.get(), static_cast<std::size_t>(kViewReadLimit));
    if (!bytes) return std::unexpected(DocRuntimeError::io("Datei nicht lesbar", bytes.error()));
    // Tells whether the prefix lacks the file's end. It permits the repair of a split last
    // character and marks the text as truncated.
    const bool cut = static_cast<std::uint64_t>(st.st_size) > kViewReadLimit;
    std::string_view text = *bytes;
    // A NUL marks a file as binary only within the first kNulWindow bytes; a later one does not.
    bool is_text = text.substr(0, kNulWindow).find('\0') == std::string_view::npos;
    if (is_text && !base::is_valid_utf8(text)) {
      is_text = false;
      // A character the 16 MiB cut split is dropped; any other fault makes the file binary.
      for (std::size_t k = 1; cut && k <= 3 && k <= text.size(); ++k) {
        // A UTF-8 character has at most 4 bytes, so a cut leaves at most 3 of them. If "€" (E2 82
        // AC) loses its last byte, k = 1 fails because the rest still ends in E2, and k = 2
        // removes both bytes and leaves valid text.
        if (base::decode_utf8_step(text, text.size() - k).length == 0 &&
            base::is_valid_utf8(text.substr(0, text.size() - k))) {
          text = text.substr(0, text.size() - k);
          is_text = true;
          break;
        }
      }
    }
    if (!is_text) {
      out.body = ViewBinary{static_cast<std::uint64_t>(st.st_size)};
      return out;
    }
    auto n = numbered(text, range_start, range_end);
    // Truncated if either the numbering shortened the text or the read limit did. In the second
    // case total_lines covers just the part that was read.
    out.body = ViewText{std::move(n.content), n.total_lines, n.truncated || cut};
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    const safe_fs::Dir dir(real, std::move(fd));
    auto listed = safe_fs::sys::entries(dir);
    if (!listed) return std::unexpected(DocRuntimeError::io("Ordner nicht lesbar", listed.error()));
    ViewDirectory d;
    for (const auto& [name, est] : *listed) {
      std::string lossy = base::utf8_lossy(name);
      if (is_hidden_temp(lossy)) continue;
      const bool is_dir = est.kind == safe_fs::StatKind::Directory;
      // The size is given for regular files; everything else shows 0.
      d.entries.push_back(DirEntry{std::move(lossy), is_dir, est.kind == safe_fs::StatKind::File ? est.size : 0});
    }
    // Folders first, then names in byte order, so "Z" comes before "a".
    std::stable_sort(d.entries.begin(), d.entries.end(), [](const DirEntry& a, const DirEntry& b) {
      if (a.is_dir != b.is_dir) return a.is_dir;
      return a.name < b.name;
    });
    // Cut after sorting, so the entries kept are the first in display order and not whichever the
    // system listed first.
    if (d.entries.size() > kListingMax) d.entries.resize(kListingMax);
    out.body = std::move(d);
    return out;
  }
  return std::unexpected(err(DocErrorCode::NotFound, fmt::format("Nicht gefunden: {}", path)));
}

// Turns files and folders under outputs into a flat list with digests. A path that cannot be
// resolved, opened or hashed fails the whole call. At most 21 entries are returned: the one above
// 20 shows the caller that there were too many.
DocResult<std::vector<OutputFile>> list_outputs(const Session& s, const std::vector<std::string>& paths) {
  constexpr std::size_t kEnough = 20;
  std::vector<fs::path> found;
  for (const auto& path : paths) {
    ASSIGN_OR_RETURN(auto resolved, s.resolve(path));
    if (resolved.area != SessionArea::Outputs)
      return std::unexpected(err(DocErrorCode::PathOutsideSession,
                                 fmt::format("Nur Dateien unter outputs lassen sich übergeben: {}", path)));
    ASSIGN_OR_RETURN(auto opened, open_entry(s.outputs, resolved.host, path));
    auto& [fd, real, st] = opened;
    if (S_ISREG(st.st_mode)) {
      found.push_back(resolved.host);
    } else if (S_ISDIR(st.st_mode)) {
      const safe_fs::Dir dir(real, std::move(fd));
      collect_files(dir, resolved.host, found, 0);
    } else {
      return std::unexpected(err(DocErrorCode::NotFound, fmt::format("Nicht gefunden: {}", path)));
    }
    // Once more than 20 files are gathered, the remaining paths are neither resolved nor checked.
    if (found.size() > kEnough) break;
  }
  std::vector<fs::path> unique;
  // A file named directly and again through its folder is listed once, at its first position; the
  // set serves only for the test, since its own order would lose that of the request.
  std::set<fs::path> seen;
  for (auto& p : found)
    if (seen.insert(p).second) unique.push_back(std::move(p));
  if (unique.size() > kEnough + 1) unique.resize(kEnough + 1);

  std::vector<OutputFile> out;
  for (const auto& host : unique) {
    const std::string model = s.runtime_path(host);
    // Opened anew because the first pass kept only paths and the file may have changed since.
    // Type, size and digest now come from this one descriptor.
    ASSIGN_OR_RETURN(auto opened, open_entry(s.outputs, host, model));
    if (!S_ISREG(opened.st.st_mode))
      return std::unexpected(err(DocErrorCode::NotFound, fmt::format("Nicht gefunden: {}", model)));
    ASSIGN_OR_RETURN(auto digest, sha256_of(opened.fd.get()));
    out.push_back(OutputFile{model, paths::model_path(host), lossy_name(host),
                             static_cast<std::uint64_t>(opened.st.st_size), std::move(digest)});
  }
  return out;
}

// Records modification time and size per host path, without reading content. It goes at most 32
// levels deep, and the callback ends the walk by returning false once 20,000 files are recorded.
Snapshot snapshot_outputs(const Session& s) {
  constexpr std::size_t kMaxFiles = 20'000;
  Snapshot out;
  walk_regular_files(s.outputs, 32, [&](const fs::path& path, const struct stat& st) {
    const auto ns = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    out.emplace(path, Stamp{ns, static_cast<std::uint64_t>(st.st_size)});
    return out.size() < kMaxFiles;
  });
  return out;
}

// Reports files that are new in `after` or whose stamp differs. A deleted file is not reported,
// because the loop goes through `after` alone. For example, with a and b before, and a untouched,
// b rewritten and c added after, the answer is b and c.
std::vector<std::string> changed_outputs(const Session& s, const Snapshot& before, const Snapshot& after) {
  constexpr std::size_t kMaxChanged = 50;
  std::vector<std::string> out;
  for (const auto& [path, stamp] : after) {
    const auto it = before.find(path);
    if (it != before.end() && it->second == stamp) continue;
    if (lossy_name(path).starts_with(".zorv-")) continue;
    out.push_back(s.runtime_path(path));
  }
  // Snapshot order is that of host paths, so the model-side paths are sorted again before the cut
  // to 50; the ones kept are the first by name, not the latest changed.
  std::sort(out.begin(), out.end());
  if (out.size() > kMaxChanged) out.resize(kMaxChanged);
  return out;
}

}  // namespace doc_runtime::files
