#pragma once
// The licence notices of the installed runtime components: per component its version, the source
// page from its stored signed manifest and the notice (the local runtime's text, or where the VM
// image's notice can be read). Reads only what is on disk; never fails.
//
// Thread-safety: reads files only; callable at any time, also during an install or a run.

#include <filesystem>
#include <optional>
#include <string>

#include "framework/app.h"

namespace doc_runtime::licenses {

// The notice's place inside the VM image.
inline constexpr std::string_view kVmNoticePath = "/usr/share/doc/zorv-doc-runtime/NOTICE.txt";
// The local runtime's notice, relative to its version folder, and how much of it is read.
inline constexpr std::string_view kLocalNoticeFile = "python/THIRD-PARTY-NOTICES.txt";
inline constexpr std::size_t kNoticeCap = 4'194'304;

struct ComponentLicences {
  std::string version;
  std::optional<std::string> sources_url;
  std::optional<std::string> notice_url;   // VM only
  std::optional<std::string> notice_path;  // VM only
  std::optional<std::string> notice;       // local only
};

struct DocRuntimeLicences {
  std::optional<ComponentLicences> local;
  std::optional<ComponentLicences> vm;
  // {"local"?:{…},"vm"?:{…}}; {} with neither installed.
  [[nodiscard]] std::string json() const;
};

// Everything before the last "/" of the address, then "/NOTICE.txt"; none without a "/".
[[nodiscard]] std::optional<std::string> notice_url_of(std::string_view sources_url);
// The first 4 MiB of the file, lossy UTF-8; none when unreadable, empty or white space only.
[[nodiscard]] std::optional<std::string> read_notice(const std::filesystem::path& file);

[[nodiscard]] DocRuntimeLicences build(const framework::App& app);
// The same below a runtime root already known (none: the root could not be named).
[[nodiscard]] DocRuntimeLicences build_under(const std::optional<std::filesystem::path>& root);

}  // namespace doc_runtime::licenses
