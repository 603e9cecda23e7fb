/*
 * Reads a tar archive through libarchive and writes its entries under one folder, checking the
 * disk for links before each write. The read callback pulls bytes from the caller's source, the
 * reader turns them into headers and data blocks, and unpack copies these into a disk writer. Each
 * entry's path is split, rebuilt under the target's canonical path and checked against the tree as
 * earlier entries left it. That order matters: check first, then correct the record of seen
 * folders, then write.
 */
#include "platform/tar/confined_tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>

#include "base/unique_fd.h"

namespace platform::tar {

namespace {

namespace fs = std::filesystem;

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
// Freeing a writer that was not closed also closes it, so an early return from unpack still ends
// the writer properly.
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// What the read callback needs between calls. libarchive reads straight from the buffer after a
// call returns, so the buffer has to live as long as the archive is read; each call overwrites it.
struct Feed {
  const Source* source;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(64 * 1024);
};

la_ssize_t feed_read(archive* a, void* client, const void** block) {
  auto* feed = static_cast<Feed*>(client);
  auto got = (*feed->source)(std::span(feed->buffer));
  if (!got) {
    // The source's failure text is stored on the handle, because -1 alone carries no words;
    // error_text() later picks it up from there.
    archive_set_error(a, EIO, "%s", got.error().c_str());
    return -1;
  }
  *block = feed->buffer.data();
  // A count of 0 tells libarchive that the source has ended.
  return static_cast<la_ssize_t>(*got);
}

// Copies the text, which belongs to the handle and would be gone once the handle is freed.
std::string words(archive* a) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string();
}

std::string reason(archive* a, std::string_view fallback) {
  std::string text = words(a);
  return text.empty() ? std::string(fallback) : text;
}

// For a text already taken from a reader, where reason() asks the handle itself.
std::string or_fallback(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : std::move(text);
}

constexpr std::string_view kUnreadable = "the archive cannot be read";

// Blocks keep their offsets, so a hole in a sparse entry stays a hole in the file. Here and below,
// "< ARCHIVE_WARN" lets warnings pass and stops at ARCHIVE_FAILED and ARCHIVE_FATAL, which are
// lower numbers.
base::Status copy_data(Reader& in, archive* out) {
  return in.each_block(
      Reader::Warnings::Accept,
      [&](std::span<const std::uint8_t> block, std::int64_t offset) -> base::Status {
        if (archive_write_data_block(out, block.data(), block.size(), offset) < ARCHIVE_WARN)
          return base::fail(reason(out, "an entry cannot be written"));
        return {};
      },
      [](std::string_view text) { return or_fallback(std::string(text), kUnreadable); });
}

// The link rule, kept with a record of the folders already seen to be real ones: the writer's own
// check walks every component of the whole target path for each entry, several system calls a
// level, which made unpacking many small files several times slower than a plain tar.
class LinkGuard {
 public:
  explicit LinkGuard(int root) : root_(root) {}

  // Every folder above the entry must be a real folder (or not there yet: the writer makes it).
  base::Status parents(const EntryPath& path, std::string_view name) {
    std::string prefix;
    // The last part is the entry itself and is left to leaf(): for "a/b/c.txt" the loop looks at
    // "a" and then "a/b".
    for (std::size_t i = 0; i + 1 < path.parts.size(); ++i) {
      if (i > 0) prefix += '/';
      prefix += path.parts[i];
      if (real_.contains(prefix)) continue;
      struct stat st {};
      if (::fstatat(root_, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Nothing can exist below a missing folder, so the walk ends. The missing folder is not
        // recorded, so a later entry looks at the disk again.
        if (errno == ENOENT) return {};
        return base::fail(prefix + ": " + std::strerror(errno));
      }
      if (S_ISLNK(st.st_mode)) return base::fail("cannot unpack through a link: " + std::string(name));
      if (!S_ISDIR(st.st_mode)) return {};  // the writer reports the file in the way
      real_.insert(prefix);
    }
    return {};
  }

  // A link where the entry goes is replaced, never written through.
  base::Status leaf(const std::string& relative) {
    struct stat st {};
    if (::fstatat(root_, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISLNK(st.st_mode) && ::unlinkat(root_, relative.c_str(), 0) != 0 && errno != ENOENT)
      return base::fail(relative + ": " + std::strerror(errno));
    return {};
  }

  // What the entry wrote may have replaced a folder: neither it nor anything below counts as seen.
  void written(const std::string& relative, bool folder) {
    if (folder) return;
    real_.erase(relative);
    // Erases the range of names that start with relative + "/". The character after '/' is '0', so
    // for "a/b" the range runs from "a/b/" up to "a/b0": "a/b/c" goes, while "a/b-c" and "a/bc"
    // stay.
    real_.erase(real_.lower_bound(relative + '/'), real_.lower_bound(relative + char('/' + 1)));
  }

 private:
  // Borrowed: the descriptor must stay open as long as the guard is used.
  int root_;
  // Paths relative to the root, joined by "/". written() needs the set sorted to erase a whole
  // subtree as one range.
  std::set<std::string> real_;
};

}  // namespace

struct Reader::State {
  std::unique_ptr<archive, ReadFree> handle;
  std::unique_ptr<Feed> feed;  // the pulled source's, where there is one
};

// These members are defined here because destroying the unique_ptr needs the complete State, which
// the header only declares.
Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::expected<Reader, std::string> Reader::open(Filters filters, const Open& open) {
  auto state = std::make_unique<State>();
  state->handle.reset(archive_read_new());
  if (!state->handle) return std::unexpected(std::string("out of memory"));
  archive* a = state->handle.get();
  if (filters == Filters::GzipZstd) {
    archive_read_support_filter_none(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_zstd(a);
  }
  // GNU tar's extensions included.
  archive_read_support_format_tar(a);
  // Anything but ARCHIVE_OK fails, a warning included. The words are copied out before the state,
  // and the handle with it, is destroyed.
  if (open(a) != ARCHIVE_OK) return std::unexpected(words(a));
  return Reader(std::move(state));
}

std::expected<Reader, std::string> Reader::open(Filters filters, const Source& source) {
  // The feed sits on the heap so that the pointer given to libarchive stays valid when the Reader
  // is moved. It must exist before the open call, which may already read from it, and is handed to
  // the state once that succeeds.
  auto feed = std::make_unique<Feed>(&source);
  Feed* client = feed.get();
  auto reader =
      open(filters, [client](archive* a) { return archive_read_open(a, client, nullptr, feed_read, nullptr); });
  if (reader) reader->state_->feed = std::move(feed);
  return reader;
}

// The entry belongs to the handle and is reused by the next header read, so callers must not free
// it or keep it.
std::expected<archive_entry*, std::string> Reader::next(Warnings warnings) {
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(state_->handle.get(), &entry);
  if (r == ARCHIVE_EOF) return nullptr;
  if (r == ARCHIVE_OK || (r == ARCHIVE_WARN && warnings == Warnings::Accept)) return entry;
  return std::unexpected(error_text());
}

base::Status Reader::each_block(Warnings warnings, const Block& each,
                                const std::function<std::string(std::string_view)>& read_failed) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(state_->handle.get(), &block, &size, &offset);
    // The end of this entry's data, not of the archive; an entry without data ends here on the
    // first pass.
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && (r != ARCHIVE_WARN || warnings == Warnings::Refuse))
      return base::fail(read_failed(error_text()));
    TRY(each({static_cast<const std::uint8_t*>(block), size}, offset));
  }
}

std::string Reader::error_text() const { return words(state_->handle.get()); }

archive* Reader::handle() const { return state_->handle.get(); }

std::string EntryPath::relative() const {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Splits without touching the disk. "/a//./b/" gives absolute and the parts "a", "b"; "a/../b"
// sets has_parent and keeps ".." among the parts, so the caller has to test the flag before using
// them.
EntryPath read_entry_path(std::string_view raw) {
  EntryPath path;
  path.absolute = raw.starts_with('/');
  while (!raw.empty()) {
    const auto slash = raw.find('/');
    const std::string_view piece = raw.substr(0, slash);
    if (!piece.empty() && piece != ".") {
      if (piece == "..") path.has_parent = true;
      path.parts.emplace_back(piece);
    }
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
  return path;
}

base::Status unpack(const Source& source, const fs::path& target, const UnpackHooks& hooks) {
  // The write side refuses any link on the way; the folder's own path must not count as one.
  std::error_code ec;
  const fs::path root = fs::canonical(target, ec);
  if (ec) return base::fail(ec.message());

  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!out) return base::fail("out of memory");
  // O_PATH is enough for the guard's fstatat and unlinkat calls. Declared before the guard, the
  // descriptor is closed after it.
  base::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return base::fail(root.string() + ": " + std::strerror(errno));
  LinkGuard guard(root_fd.get());
  archive_write_disk_set_options(out.get(),
                                 ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  auto in = Reader::open(Reader::Filters::None, source);
  if (!in) return base::fail(or_fallback(std::move(in.error()), kUnreadable));

  for (;;) {
    // Also runs before the read that finds the archive's end, so it is called once more than
    // after_entry in a full run.
    if (hooks.before_entry) {
      if (auto go = hooks.before_entry(); !go) return go;
    }
    auto next = in->next(Reader::Warnings::Accept);
    if (!next) return base::fail(or_fallback(std::move(next.error()), kUnreadable));
    archive_entry* entry = *next;
    if (!entry) break;
    const char* raw_name = archive_entry_pathname(entry);
    // A null name becomes an empty one, which has no parts and takes the skip branch below.
    const std::string name = raw_name ? raw_name : "";  // the entry's own text goes with set_pathname
    const EntryPath path = read_entry_path(name);
    if (path.has_parent || path.parts.empty()) {
      // A ".." entry is passed over, as is the folder itself.
      if (archive_read_data_skip(in->handle()) < ARCHIVE_WARN) return base::fail(reason(in->handle(), kUnreadable));
      if (hooks.after_entry) hooks.after_entry();
      continue;
    }
    const std::string relative = path.relative();
    if (auto checked = guard.parents(path, name); !checked) return checked;
    if (auto replaced = guard.leaf(relative); !replaced) return replaced;
    // relative has no leading "/", which matters because joining an absolute path would discard
    // root. With root "/srv/out", the entry "/etc/x" becomes "/srv/out/etc/x".
    archive_entry_set_pathname(entry, (root / relative).c_str());
    // A hard link names its target by its path in the archive, so that path gets the same reading,
    // folder check and move under root as the entry's own.
    if (const char* link = archive_entry_hardlink(entry)) {
      const EntryPath to = read_entry_path(link);
      if (to.has_parent || to.parts.empty()) return base::fail("a hard link points outside the folder: " + name);
      if (auto checked = guard.parents(to, name); !checked) return checked;
      archive_entry_set_hardlink(entry, (root / to.relative()).c_str());
    }
    guard.written(relative, archive_entry_filetype(entry) == AE_IFDIR);
    // No set-user-id, set-group-id or sticky bit from a download.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return base::fail(reason(out.get(), "an entry cannot be written"));
    if (auto copied = copy_data(*in, out.get()); !copied) return copied;
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return base::fail(reason(out.get(), "an entry cannot be written"));
    if (hooks.after_entry) hooks.after_entry();
  }
  // The writer puts off folder times and permissions until it closes, so a failure can still
  // appear here after the last entry succeeded.
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return base::fail(reason(out.get(), "the folder cannot be finished"));
  return {};
}

}  // namespace platform::tar
