/*
 * Replaces passages in one existing text file and answers with a JSON record. Both entry points
 * load the file through load_for_edit, work on the text in memory and hand the result to
 * write_and_answer. In memory the text has LF line ends and no byte-order mark; the shape kept
 * beside it turns it back into file bytes at the end. The lock travels inside LoadedFile, so it
 * covers the span from the read to the write. An edit that cannot be resolved returns before the
 * first write step, which is what makes a batch all or nothing.
 */
#include "file_tools/edit_file.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/io_error.h"
#include "base/json_arguments.h"
#include "base/utf8.h"
#include "documents/document_guard.h"
#include "file_tools/file_info.h"
#include "file_tools/internal/edit_engine.h"
#include "workspace_access/file_write_locks.h"
#include "framework/json_index.h"
#include "workspace_access/atomic_write.h"
#include "workspace_access/path_resolution.h"

namespace file_tools {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kEmptyOld =
    "oldStr is empty. To create a file use writeFile; to insert text, include a neighbouring line in oldStr.";
constexpr std::string_view kNoop = "oldStr and newStr are identical. Nothing was changed.";
// Returned bare, unlike the other refusals of the entry points, which go through edit_error and
// carry a kind.
constexpr std::string_view kNoEdits = "Es wurden keine Änderungen angegeben.";
// These two phrases qualify the line ranges in edit_notice. A single edit counts lines in the file
// as read; a batch edit counts them in the text its predecessors left, so the numbers of one batch
// may belong to different states.
constexpr std::string_view kSingleEdit = "numbered before the replacement";
constexpr std::string_view kBatchEdit = "numbered as the file stood after the preceding edits in this batch";

std::string not_found_text(const std::string& path) {
  return "oldStr was not found in " + path +
         ". Read the file again and copy oldStr exactly, including whitespace and indentation.";
}
std::string ambiguous_text(std::size_t count, const std::string& path) {
  return "oldStr matches " + std::to_string(count) + " places in " + path +
         ". Add surrounding lines to make it unique, or set replaceAll: true if every occurrence should change.";
}
// replaceAll is ruled out in the text because failure_of tests tolerant_count before it looks at
// replace_all.
std::string tolerant_ambiguous_text(const std::string& path, std::size_t count) {
  return "oldStr has no exact match in " + path + ". At least " + std::to_string(count) +
         " places match when indentation, trailing whitespace and typographic quotes are ignored. Add surrounding "
         "lines to make it unique and copy oldStr exactly from the file; replaceAll does not apply to such matches.";
}
std::string quote_conflict_text(const std::string& path) {
  return "oldStr has no exact match in " + path +
         ". It matches only when the file's typographic quotes („ “ ” ‘ ’) are read as straight ones, and newStr "
         "changes a passage with such a quote, so it is unclear which quote character newStr means. Copy oldStr "
         "exactly from the file and write newStr with the file's exact quote characters.";
}

std::string edit_notice(bool stripped, const std::vector<TolerantMatch>& matches, std::string_view numbering) {
  std::string notice;
  if (stripped) notice = "Line-number prefixes were stripped from oldStr. Do not include them.";
  if (!matches.empty()) {
    std::string ranges;
    for (const auto& m : matches) {
      if (!ranges.empty()) ranges += ", ";
      ranges += std::to_string(m.first_line) + "-" + std::to_string(m.last_line);
    }
    if (!notice.empty()) notice += " ";
    notice +=
        "oldStr had no exact match. A tolerant match was used (ignoring indentation, trailing whitespace and "
        "typographic quotes) at lines " +
        ranges + " (" + std::string(numbering) +
        "); newStr was re-indented where the indentation differed and keeps the file's quote characters where "
        "it repeats oldStr. Check the snippet and copy oldStr exactly next time.";
  }
  return notice;
}

// The file as the edit commands see it, after the shared checks.
struct LoadedFile {
  workspace_access::internal::FileLock lock;  // held until the edit is written
  // The ledger check, the backup, the write and the answer use this one resolution, so they
  // concern the same target.
  workspace_access::ResolvedPath resolved;
  std::string path_str;
  TextShape shape;
  // Stays as read: edits produce new strings, and this one remains the "before" side of the
  // snippet and of the batch's no-change test.
  std::string text;  // without byte-order mark, in LF
};

// Runs the shared checks from cheap to costly and stops at the first refusal. The content is read
// only after the path, document, ledger and size checks have passed.
base::Result<LoadedFile> load_for_edit(const workspace_access::ScopedRoots& roots,
                                       const workspace_access::FileWriteLocks& locks, std::string_view path,
                                       const std::optional<file_history::LedgerScope>& ledger) {
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath resolved, workspace_access::resolve_for_write_in_root(roots, path));
  TRY(workspace_access::reject_symlink_leaf(std::filesystem::path(path)));
  // Taken before the file is opened, so that the status, the ledger check and the bytes read
  // belong to the state the later write replaces, as far as the program's own writers are
  // concerned.
  workspace_access::internal::FileLock lock = locks.acquire(resolved.path);
  TRY(documents::reject_document_overwrite(resolved.path, "editFile"));
  ASSIGN_OR_RETURN(OpenedFile file, open_regular(resolved, FolderRefusal::Platform));
  // Without a ledger this gate is skipped. The metadata comes from the open descriptor, so it
  // describes the very file whose bytes are read below.
  if (ledger)
    TRY(ledger->check(resolved.path, file_history::FileMeta::from_stat(file.st), file_history::AcceptSeen::No));
  // read_bytes stops at its limit without an error. An oversized file has to be refused here,
  // because a cut text would otherwise be written back as the whole file.
  TRY(ensure_within_read_limit(static_cast<std::uint64_t>(file.st.st_size)));
  ASSIGN_OR_RETURN(std::string raw, read_bytes(file, kReadLimit));
  // Refused rather than repaired: the whole text is written back, so substitute characters would
  // also change passages the edit never touched.
  if (!base::is_valid_utf8(raw))
    return base::fail(
        base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8").text());
  // The shape must come from the raw bytes, before the mark and the line ends are normalised away
  // below. `resolved` is moved from here, which is why the next line reads loaded.resolved.
  LoadedFile loaded{std::move(lock), std::move(resolved), {}, TextShape::of(raw), {}};
  loaded.path_str = fs_records::path_text(loaded.resolved.path);
  loaded.text = normalize_to_lf(strip_bom(raw));
  return loaded;
}

// The order is fixed: the backup has to see the old content, so it precedes the rename, and the
// ledger learns of the write only after the rename has succeeded.
base::Result<std::string> write_and_answer(const workspace_access::ScopedRoots& roots,
                                           const file_history::Store& history, const LoadedFile& file,
                                           const std::string& after, std::size_t replacements,
                                           const std::string& notice,
                                           const std::optional<file_history::LedgerScope>& ledger) {
  // Restores the file's own line ends and mark. The same bytes go to the disk and to the ledger,
  // so the recorded state matches what was written.
  const std::string bytes = file.shape.render(after);
  fs_records::capture_before_write(roots, history, roots.scope(), file.resolved, "editFile");
  TRY(workspace_access::atomic_write_confined(file.resolved, bytes));
  record_own_write(ledger, file.resolved.path, bytes);
  struct stat st {};
  // Asked again after the rename, since the status load_for_edit saw belongs to the replaced file.
  if (::stat(file.resolved.path.c_str(), &st) != 0) return base::fail(base::IoError::last().text());
  fs_records::ZorivuFileInfo info = fs_records::file_info_of(file.resolved.path, st);
  info.is_dir = false;
  Json tail = Json::object();
  tail["replacements"] = replacements;
  // Both sides are in LF, so the file's line-end style never shows up as a difference.
  tail["snippet"] = edit_snippet(file.text, after);
  if (!notice.empty()) tail["notice"] = notice;
  std::string out = fs_records::file_info_members(info);
  out += ",";
  // Joins two objects as text: the members come without a closing brace, and substr(1) drops the
  // tail's opening one. The tail has at least replacements and snippet, so the comma is followed
  // by a member. The replace handler keeps dump from throwing on invalid UTF-8.
  out += tail.dump(-1, ' ', false, Json::error_handler_t::replace).substr(1);
  return out;
}

// The failure of a resolved edit, as (kind, message); nullopt when it can be applied.
struct EditFailure {
  // Reported by a single edit only; a batch failure has the kind batchFailed whatever stands here.
  std::string_view kind;
  std::string message;
  // Filled only for editNotFound. Callers append it after the finished error, so in a batch it
  // follows the sentence that the file is unchanged.
  std::string hint;
};

// The order of the tests decides which message wins when several apply. A lone tolerant match
// passes only if its match_count is not 0, because the not-found test does not look at r.tolerant.
std::optional<EditFailure> failure_of(const ResolvedEdit& r, const std::string& path, std::string_view text,
                                      std::string_view old_str, bool replace_all, bool in_batch) {
  if (r.tolerant_count >= 2) return EditFailure{"editAmbiguous", tolerant_ambiguous_text(path, r.tolerant_count), {}};
  if (r.quote_conflict) return EditFailure{"editAmbiguous", quote_conflict_text(path), {}};
  if (r.match_count == 0) return EditFailure{"editNotFound", not_found_text(path), closest_passage_hint(text, old_str)};
  // A single edit names the ambiguity first; a batch first drops an edit that changes nothing.
  const bool ambiguous = r.match_count >= 2 && !replace_all;
  if (ambiguous && !in_batch) return EditFailure{"editAmbiguous", ambiguous_text(r.match_count, path), {}};
  // Compares the resolved texts, not the arguments. With three matches, no replaceAll and equal
  // texts, a single edit has already returned editAmbiguous above, while a batch gets editNoop
  // here.
  if (r.found == r.replacement) return EditFailure{"editNoop", std::string(kNoop), {}};
  if (ambiguous) return EditFailure{"editAmbiguous", ambiguous_text(r.match_count, path), {}};
  return std::nullopt;
}

// A final line feed closes the last line and opens no empty one: "a\nb\n" gives two lines, "\n"
// gives one empty line, and empty text gives none. The views point into `text`, which must outlive
// them.
std::vector<std::string_view> snippet_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto lf = text.find('\n', at);
    std::size_t stop = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(at, stop - at);
    // Only a carriage return before a line feed belongs to the line end; one at the end of an
    // unterminated last line is kept.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return lines;
}

// The scan comes first because nlohmann's parser accepts a repeated key without complaint. The
// parse runs without exceptions; should it fail, it yields a discarded value, which decode_edits
// refuses as not being an array.
base::Result<nlohmann::json> parse_checked(std::string_view text) {
  framework::JsonScanOptions options;
  options.duplicate_keys = framework::DuplicateKeys::Refuse;
  auto scanned = framework::JsonIndex::scan(text, options);
  if (!scanned) return base::fail(scanned.error().reason);
  return nlohmann::json::parse(text, nullptr, false);
}

// Accepts the positional and the keyed form. Other keys of an object are ignored, and when both
// required keys are missing, oldStr is the one reported.
base::Result<ZorivuEdit> decode_edit(const nlohmann::json& v) {
  ZorivuEdit edit;
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3)
      return base::fail("invalid length " + std::to_string(v.size()) + ", expected struct ZorivuEdit");
    ASSIGN_OR_RETURN(edit.old_str, base::to_string(v[0]));
    ASSIGN_OR_RETURN(edit.new_str, base::to_string(v[1]));
    // A null counts as not given, here and in the keyed form, so replace_all keeps its default of
    // false.
    if (v.size() == 3 && !v[2].is_null()) {
      ASSIGN_OR_RETURN(edit.replace_all, base::to_bool(v[2]));
    }
    return edit;
  }
  if (!v.is_object()) return base::fail(base::invalid_type(v, "struct ZorivuEdit"));
  auto old_it = v.find("oldStr");
  if (old_it == v.end()) return base::fail(base::missing_field("oldStr"));
  ASSIGN_OR_RETURN(edit.old_str, base::to_string(*old_it));
  auto new_it = v.find("newStr");
  if (new_it == v.end()) return base::fail(base::missing_field("newStr"));
  ASSIGN_OR_RETURN(edit.new_str, base::to_string(*new_it));
  if (auto all = v.find("replaceAll"); all != v.end() && !all->is_null()) {
    ASSIGN_OR_RETURN(edit.replace_all, base::to_bool(*all));
  }
  return edit;
}

}  // namespace

std::string edit_error(std::string_view kind, std::string_view message) {
  return workspace_core::fs_error_string(kind, message);
}

// `index` counts from 1, and `detail` should come without its full stop, since one is added after
// it.
std::string batch_failed_error(std::size_t index, std::size_t count, std::string_view detail) {
  return edit_error("batchFailed", "Edit " + std::to_string(index) + " of " + std::to_string(count) + " failed: " +
                                       std::string(detail) + ". No edit was applied; the file is unchanged.");
}

// The first item that cannot be decoded fails the whole list. An empty array decodes to an empty
// list, which edit_file_batch_inner then refuses.
base::Result<std::vector<ZorivuEdit>> decode_edits(std::string_view json_text) {
  ASSIGN_OR_RETURN(nlohmann::json v, parse_checked(json_text));
  if (!v.is_array()) return base::fail(base::invalid_type(v, "a sequence"));
  std::vector<ZorivuEdit> edits;
  for (const auto& item : v) {
    ASSIGN_OR_RETURN(ZorivuEdit edit, decode_edit(item));
    edits.push_back(std::move(edit));
  }
  return edits;
}

std::string edit_snippet(std::string_view before, std::string_view after) {
  const auto a = snippet_lines(before), b = snippet_lines(after);
  // Must precede the arithmetic below, where b.size() - 1 would wrap around for an empty result.
  if (b.empty()) return {};
  std::size_t d = 0;
  while (d < a.size() && d < b.size() && a[d] == b[d]) ++d;
  // The lines can agree although the texts differ, for instance in a final line feed; the snippet
  // then shows the top of the file.
  if (d == a.size() && d == b.size()) d = 0;
  // When the edit removed the end of the file, d equals b.size(). Cutting five lines to four gives
  // d = 4, which is clamped to index 3, the last line left.
  const std::size_t k = std::min(d, b.size() - 1);
  const std::size_t first = k >= 3 ? k - 3 : 0;
  const std::size_t last = std::min(k + 3, b.size() - 1);
  std::string out;
  for (std::size_t i = first; i <= last; ++i) {
    if (i > first) out.push_back('\n');
    out += std::to_string(i + 1) + "\xE2\x86\x92" + clip_match_line(b[i]);
  }
  // Limits the whole snippet to 2048 bytes without splitting a character, so the last line may end
  // early.
  return std::string(base::utf8_cut_at_boundary(out, 2048));
}

// There is no replaceAll here: failure_of receives false, so two or more exact matches are
// refused. Both argument checks run before the file is locked or opened.
base::Result<std::string> edit_file_inner(const workspace_access::ScopedRoots& roots,
                                          const workspace_access::FileWriteLocks& locks,
                                          const file_history::Store& history, std::string_view path,
                                          std::string_view old_str, std::string_view new_str,
                                          const std::optional<file_history::LedgerScope>& ledger) {
  if (old_str.empty()) return base::fail(edit_error("editEmptyOld", kEmptyOld));
  const std::string old_lf = normalize_to_lf(old_str), new_lf = normalize_to_lf(new_str);
  // Compared after normalisation, so strings that differ only in CRLF against LF count as
  // identical.
  if (old_lf == new_lf) return base::fail(edit_error("editNoop", kNoop));
  ASSIGN_OR_RETURN(LoadedFile file, load_for_edit(roots, locks, path, ledger));
  const ResolvedEdit r = resolve_edit(file.text, old_lf, new_lf);
  if (auto fail = failure_of(r, file.path_str, file.text, old_lf, false, false))
    return base::fail(edit_error(fail->kind, fail->message) + fail->hint);
  // A tolerant match is replaced by its offsets, because the file's passage differs from oldStr.
  // For an exact match the first occurrence is the only one, as failure_of has refused more.
  const std::string after = r.tolerant ? splice(file.text, r.tolerant->start, r.tolerant->end, r.replacement)
                                       : replace_first(file.text, r.found, r.replacement);
  std::vector<TolerantMatch> matches;
  if (r.tolerant) matches.push_back(*r.tolerant);
  return write_and_answer(roots, history, file, after, 1, edit_notice(r.line_numbers_stripped, matches, kSingleEdit),
                          ledger);
}

base::Result<std::string> edit_file_batch_inner(const workspace_access::ScopedRoots& roots,
                                                const workspace_access::FileWriteLocks& locks,
                                                const file_history::Store& history, std::string_view path,
                                                const std::vector<ZorivuEdit>& edits,
                                                const std::optional<file_history::LedgerScope>& ledger) {
  if (edits.empty()) return base::fail(std::string(kNoEdits));
  ASSIGN_OR_RETURN(LoadedFile file, load_for_edit(roots, locks, path, ledger));
  // Each edit works on the text its predecessors left, so a later oldStr may match what an earlier
  // newStr brought in. Nothing reaches the disk inside the loop.
  std::string text = file.text;
  std::size_t replacements = 0;
  bool stripped = false;
  std::vector<TolerantMatch> matches;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const ZorivuEdit& e = edits[i];
    if (e.old_str.empty()) {
      // batch_failed_error goes on with its own full stop, so the message's is taken off first.
      std::string_view detail = kEmptyOld;
      while (detail.ends_with('.')) detail.remove_suffix(1);
      return base::fail(batch_failed_error(i + 1, edits.size(), detail));
    }
    const std::string old_lf = normalize_to_lf(e.old_str), new_lf = normalize_to_lf(e.new_str);
    const ResolvedEdit r = resolve_edit(text, old_lf, new_lf);
    if (auto fail = failure_of(r, file.path_str, text, old_lf, e.replace_all, true)) {
      std::string_view detail = fail->message;
      while (detail.ends_with('.')) detail.remove_suffix(1);
      return base::fail(batch_failed_error(i + 1, edits.size(), detail) + fail->hint);
    }
    // Tested before replace_all: an edit that asks for all occurrences but has only a tolerant
    // match changes that one place and counts as one.
    if (r.tolerant) {
      text = splice(text, r.tolerant->start, r.tolerant->end, r.replacement);
      replacements += 1;
      matches.push_back(*r.tolerant);
    } else if (e.replace_all) {
      text = replace_all(text, r.found, r.replacement);
      // Counts places, not edits: a replaceAll with three matches followed by a plain edit reports
      // 4.
      replacements += r.match_count;
    } else {
      text = replace_first(text, r.found, r.replacement);
      replacements += 1;
    }
    stripped = stripped || r.line_numbers_stripped;
  }
  // Edits can cancel each other, such as a to b and then b to a. That is reported as a no-op, with
  // no backup and no write.
  if (text == file.text) return base::fail(edit_error("editNoop", kNoop));
  return write_and_answer(roots, history, file, text, replacements, edit_notice(stripped, matches, kBatchEdit), ledger);
}

}  // namespace file_tools
