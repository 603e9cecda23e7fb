// A notebook's table of contents and the sections it names. Every parse runs in a guard helper
// (label "Das OneNote-Notizbuch"); this side opens the files, beneath the notebook's folder only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/capped_read.h"
#include "base/openat2.h"
#include "base/utf8.h"
#include "extraction/guard.h"
#include "extraction/onenote.h"

namespace extraction::onenote {
namespace {

constexpr std::string_view kNotebookLabel = "Das OneNote-Notizbuch";
constexpr std::string_view kFailed =
    "Das OneNote-Notizbuch konnte nicht gelesen werden (beschädigt oder nicht unterstützt): ";
// The byte limits are 64 MiB for a table of contents and 1 GiB for a section file.
constexpr std::size_t kMaxTocBytes = 67'108'864;
constexpr std::size_t kMaxSectionBytes = std::size_t{1} << 30;
// Applied separately to the names of one folder listing, the names of one table of contents, the
// entries of the whole notebook and its warnings.
constexpr std::size_t kMaxEntries = 10'000;

base::Result<std::string> notebook_job(std::string_view job, std::string_view bytes) {
  extraction::JobRequest request;
  request.job = job;
  request.input = bytes;
  request.label = kNotebookLabel;
  return extraction::run_job(request);
}

// The length test keeps a bare ".one" from counting as a section, since nothing would be left of
// its display name.
bool is_section_name(std::string_view name) {
  return name.size() > 4 && base::ascii_lower(std::string(name.substr(name.size() - 4))) == ".one";
}

std::string display_name(std::string_view file) {
  return std::string(is_section_name(file) ? file.substr(0, file.size() - 4) : file);
}

base::UniqueFd open_folder_beneath(int folder, const std::string& name) {
  return base::UniqueFd(base::openat2(folder, name.c_str(), O_RDONLY | O_DIRECTORY, 0,
                                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
}

// The regular files directly in `folder` whose name ends in `ext` (ASCII case ignored), sorted.
std::vector<std::string> files_with(int folder, std::string_view ext) {
  // A fresh descriptor is opened because the stream takes it over and closes it; `folder` stays
  // with the caller.
  std::vector<std::string> names;
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st {};
    // `ext` has to be given in lower case, as only the file name is folded before the comparison.
    if (name.size() <= ext.size() || base::ascii_lower(name.substr(name.size() - ext.size())) != ext) continue;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The limit applies before sorting, so in a larger folder the order of the directory decides
    // which names are kept.
    if (names.size() < kMaxEntries) names.push_back(name);
  }
  ::closedir(dir);
  std::ranges::sort(names);
  return names;
}

// Builds the entry tree by mutual recursion: entries() calls group() for a folder, which finds
// that folder's names and calls entries() again. Warnings and the entry count are shared by all
// levels, so the referenced notebook must outlive the reader.
class NotebookReader {
 public:
  explicit NotebookReader(ParsedNotebook& notebook) : notebook_(notebook) {}

  // The files a table of contents names, or the message of a failed parse.
  base::Result<std::vector<std::string>> toc_files(std::string_view toc) {
    // toc_job answers with one item a line, "F" and a tab before a file name, "W" and a tab before
    // a warning; warnings go straight to the notebook, and other lines are ignored.
    auto answer = notebook_job("onenote_toc", toc);
    if (!answer) return std::unexpected(answer.error());
    std::vector<std::string> files;
    std::string_view rest = *answer;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.starts_with("F\t") && files.size() < kMaxEntries)
        files.emplace_back(line.substr(2));
      else if (line.starts_with("W\t"))
        warn(std::string(line.substr(2)));
    }
    return files;
  }

  void entries(int folder, const std::vector<std::string>& files, std::vector<NotebookEntry>& out, int depth) {
    for (const std::string& file : files) {
      // Names skipped here come before the count, so they use up none of the budget.
      if (!base::is_valid_utf8(file) || file.empty()) continue;
      // One budget for the whole notebook: groups naming their own folder again read no further.
      if (++total_ > kMaxEntries) {
        // Only the step from 10,000 to 10,001 warns. The enclosing levels raise the count further
        // as they return, so they stop silently.
        if (total_ == kMaxEntries + 1) warn(fmt::format("nach {} Einträgen abgebrochen", kMaxEntries));
        return;
      }
      // The name alone decides the kind: "Plan.one" is a section, "Archiv" a section group.
      if (is_section_name(file)) {
        out.emplace_back(section(folder, file));
      } else {
        out.emplace_back(group(folder, file, depth));
      }
    }
  }

  void warn(std::string message) {
    if (notebook_.warnings.size() < kMaxEntries) notebook_.warnings.push_back(std::move(message));
  }

 private:
  // Each failure adds a warning but still returns the named section, so it keeps its place in the
  // notebook; its page count stays 0 if the file cannot be opened, read or parsed.
  NotebookSection section(int folder, const std::string& file) {
    NotebookSection section;
    section.name = display_name(file);
    base::UniqueFd fd = open_section_beneath(folder, file);
    if (!fd) {
      warn(fmt::format("Abschnitt „{}“: die Datei {} liegt nicht im Notizbuchordner", section.name, file));
      return section;
    }
    auto bytes = base::read_capped_regular(std::move(fd), kMaxSectionBytes);
    if (!bytes) {
      warn(fmt::format("Abschnitt „{}“: die Datei {} lässt sich nicht lesen", section.name, file));
      return section;
    }
    auto counts = notebook_job("onenote_counts", *bytes);
    if (!counts) {
      warn(fmt::format("Abschnitt „{}“: {}", section.name, counts.error()));
      return section;
    }
    // counts_job separates the two numbers with a tab: "12", tab, "1" gives 12 pages and 1
    // unreadable.
    const std::size_t tab = counts->find('\t');
    if (tab == std::string::npos ||
        std::from_chars(counts->data(), counts->data() + tab, section.pages).ec != std::errc() ||
        std::from_chars(counts->data() + tab + 1, counts->data() + counts->size(), section.unreadable).ec !=
            std::errc())
      warn(fmt::format("Abschnitt „{}“: {}", section.name, extraction::guard_crash_message(kNotebookLabel)));
    return section;
  }

  // A section group is a folder beside the table of contents, with a table of contents of its own.
  NotebookGroup group(int folder, const std::string& name, int depth) {
    NotebookGroup group;
    group.name = name;
    // A group must be a single folder name. "." would open the folder already being read and list
    // it as its own group.
    if (name == "." || name == ".." || name.find('/') != std::string::npos) {
      warn(fmt::format("Abschnittsgruppe „{}“: kein Ordnername", name));
      return group;
    }
    base::UniqueFd sub = open_folder_beneath(folder, name);
    // Groups named by the notebook's own table of contents arrive with depth 0, so six nested
    // levels are read and the seventh gets the warning.
    if (!sub || depth >= kMaxFolderDepth) {
      warn(fmt::format("Abschnittsgruppe „{}“: ihr Ordner lässt sich nicht öffnen", name));
      return group;
    }
    std::vector<std::string> files;
    // The names are sorted, so with several tables of contents the first in byte order is used.
    // Without one, the section files lying directly in the folder stand in for it, and its
    // subfolders are not listed.
    const std::vector<std::string> tocs = files_with(sub.get(), ".onetoc2");
    if (tocs.empty()) {
      files = files_with(sub.get(), ".one");
    } else {
      auto toc = base::read_capped_regular(open_section_beneath(sub.get(), tocs.front()), kMaxTocBytes);
      // A file that cannot be read becomes an error with an empty message; the text is never
      // shown, as both failures end in the same warning below.
      auto named = toc ? toc_files(*toc) : base::Result<std::vector<std::string>>(std::unexpected(std::string()));
      if (!named) {
        warn(fmt::format("Abschnittsgruppe „{}“: ihr Inhaltsverzeichnis ist nicht lesbar", name));
        return group;
      }
      files = std::move(*named);
    }
    // `sub` stays open during this call, since the names in `files` are resolved relative to it.
    entries(sub.get(), files, group.entries, depth + 1);
    return group;
  }

  ParsedNotebook& notebook_;
  std::size_t total_ = 0;
};

}  // namespace

// Only a failure of the top table of contents fails the notebook; trouble in sections and groups
// ends up in its warnings.
base::Result<ParsedNotebook> read_notebook_store(std::string_view toc_bytes, int folder) {
  ParsedNotebook notebook;
  NotebookReader reader(notebook);
  auto files = reader.toc_files(toc_bytes);
  if (!files) {
    // The crash message is already a complete sentence, so it goes out without the prefix that the
    // other messages need.
    if (files.error() == extraction::guard_crash_message(kNotebookLabel)) return std::unexpected(files.error());
    return std::unexpected(std::string(kFailed) + files.error());
  }
  reader.entries(folder, *files, notebook.entries, 0);
  return notebook;
}

base::Result<std::string> extract_notebook(const std::filesystem::path& canonical_path) {
  const std::filesystem::path parent = canonical_path.parent_path();
  // A bare file name has an empty parent path, which could not be opened; "." stands for it.
  base::UniqueFd folder = open_notebook_folder(parent.empty() ? std::filesystem::path(".") : parent);
  if (!folder) return std::unexpected(std::string(kFailed) + "der Ordner des Notizbuchs lässt sich nicht öffnen");
  // Opened through the folder's descriptor, not the full path, so the table of contents and the
  // sections come from the same folder even if the path is renamed meanwhile.
  auto toc_fd = open_section_beneath(folder.get(), canonical_path.filename().native());
  if (!toc_fd) return std::unexpected(std::string(kFailed) + "das Inhaltsverzeichnis lässt sich nicht öffnen");
  auto toc = base::read_capped_regular(std::move(toc_fd), kMaxTocBytes);
  if (!toc) return std::unexpected(std::string(kFailed) + "das Inhaltsverzeichnis lässt sich nicht lesen");
  auto parsed = read_notebook_store(*toc, folder.get());
  if (!parsed) return std::unexpected(parsed.error());
  NotebookParts parts;
  parts.file_name = base::utf8_lossy(canonical_path.filename().native());
  parts.entries = std::move(parsed->entries);
  parts.warnings = std::move(parsed->warnings);
  // This list comes from the disk and not from the table of contents, so it can hold sections that
  // the entries do not name.
  parts.files = collect_section_files(folder.get());
  return render_notebook(parts);
}

}  // namespace extraction::onenote
