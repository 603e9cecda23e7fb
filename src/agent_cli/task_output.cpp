/*
 * Finds, checks and reads the end of a background task's output file, and turns the result into
 * JSON. `read_task_output` first resolves the path, then looks for the temporary folder it lies
 * below and tests the remaining part against the expected shape. Only then is the file opened
 * beneath that folder, and its type and size are taken from the open descriptor. The text is made
 * valid UTF-8 before it is returned, which `to_json` relies on when it serialises it.
 */
#include "agent_cli/task_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/component_path.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "workspace_access/confined_open.h"

namespace agent_cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGone = "Die Ausgabe dieser Aufgabe ist nicht mehr vorhanden.";
constexpr std::string_view kNotTaskOutput = "Diese Datei ist keine Ausgabe einer Hintergrundaufgabe.";
constexpr std::string_view kUnreadable = "Die Ausgabe dieser Aufgabe konnte nicht gelesen werden.";
constexpr std::string_view kOutputSuffix = ".output";
constexpr std::size_t kMaxTaskId = 64;

// Plain ASCII ranges keep the result independent of the locale and leave no room for dots or
// separators in an id.
bool is_task_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxTaskId) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

std::vector<fs::path> task_output_bases() {
  std::vector<fs::path> bases;
  const char* tmpdir = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both become an empty path, skipped below. If TMPDIR is /tmp, the
  // folder is listed twice, which does no harm as the reader stops at its first match.
  for (fs::path candidate : {fs::path(tmpdir && *tmpdir ? tmpdir : ""), fs::path("/tmp")}) {
    if (candidate.empty()) continue;
    if (auto canonical = base::canonicalize(candidate)) bases.push_back(*std::move(canonical));
  }
  return bases;
}

bool is_task_output_shape(const fs::path& rest) {
  std::vector<std::string> parts;
  for (const auto& part : rest) parts.push_back(part.string());
  // Three parts are the minimum, as in vizari-1/tasks/a1.output; deeper folders may stand between
  // the first part and `tasks`. The test also guards the index `size() - 2`.
  if (parts.size() < 3) return false;
  if (!parts.front().starts_with("vizari-")) return false;
  if (parts[parts.size() - 2] != "tasks") return false;
  std::string_view last = parts.back();
  if (!last.ends_with(kOutputSuffix)) return false;
  return is_task_id(last.substr(0, last.size() - kOutputSuffix.size()));
}

base::Result<CliTaskOutput> read_task_output(const fs::path& path) {
  auto canonical = base::canonicalize(path);
  if (!canonical) return base::fail(std::string(kGone));
  std::optional<workspace_access::ResolvedPath> resolved;
  for (const auto& base_folder : task_output_bases()) {
    auto rest = base::strip_component_prefix(*canonical, base_folder);
    if (!rest) continue;
    // The first base that contains the file decides; a wrong shape there is not tried against the
    // next one.
    if (!is_task_output_shape(*rest)) return base::fail(std::string(kNotTaskOutput));
    resolved = workspace_access::ResolvedPath{*canonical, base_folder};
    break;
  }
  if (!resolved) return base::fail(std::string(kNotTaskOutput));

  // Non-blocking, so a FIFO swapped in after the check cannot hold the worker.
  auto opened = workspace_access::open_confined(*resolved, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0,
                                                workspace_access::MissingFolders::Refuse);
  if (!opened) return base::fail(std::string(kUnreadable));
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::fail(std::string(kUnreadable));
  const auto size = std::uint64_t(st.st_size);
  // A file of 70000 bytes is read from offset 4464; one of exactly 65536 bytes is read whole and
  // not marked truncated.
  const std::uint64_t start = size > kTaskOutputTail ? size - kTaskOutputTail : 0;
  std::string bytes(std::size_t(size - start), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, off_t(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(std::string(kUnreadable));
    if (n == 0) break;  // shrunk meanwhile
    got += std::size_t(n);
  }
  bytes.resize(got);
  // The tail may start inside a multi-byte character, whose leftover bytes the lossy decoding
  // replaces. `size` is the whole file's, not the text's.
  return CliTaskOutput{base::utf8_lossy(bytes), size, size > kTaskOutputTail};
}

std::string to_json(const CliTaskOutput& output) {
  nlohmann::ordered_json out;
  out["text"] = output.text;
  out["size"] = output.size;
  out["truncated"] = output.truncated;
  return out.dump();
}

}  // namespace agent_cli
