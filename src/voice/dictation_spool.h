#pragma once
// The dictation spool: per session the recorded audio (`audio.pcm`, appended block by block) and
// a metadata text (`meta.json`), in the folder `dictation` of the application-data folder. The
// bytes are the front end's; nothing here reads them or removes a session by itself.
//
// Appends to one session are serialised (a lock on the file itself), so concurrent appends never
// carry the file past its cap. Folders are 0700, files 0600.
//
// Thread-safety: every function may run on any thread; append and read belong on the blocking
// pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace voice {

inline constexpr std::size_t kMaxBlock = 4'194'304;
inline constexpr std::uint64_t kMaxAudio = 134'217'728;
inline constexpr std::size_t kMaxMeta = 65'536;
inline constexpr std::string_view kAudioFile = "audio.pcm";
inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kTempPrefix = ".dictation-tmp-";

// Checks made before any file work; an empty block is no error and needs no valid id.
[[nodiscard]] base::Status check_append(std::string_view session_id, std::size_t bytes);
[[nodiscard]] base::Result<std::filesystem::path> session_dir(const std::filesystem::path& root,
                                                              std::string_view session_id);

// The file work of an append (after check_append).
[[nodiscard]] base::Status append(const std::filesystem::path& root, std::string_view session_id,
                                  std::span<const std::uint8_t> data);
[[nodiscard]] base::Result<std::vector<std::uint8_t>> read(const std::filesystem::path& root,
                                                           std::string_view session_id);
[[nodiscard]] base::Status write_meta(const std::filesystem::path& root, std::string_view session_id,
                                      std::string_view meta);
// none when the session or its metadata does not exist.
[[nodiscard]] base::Result<std::optional<std::string>> read_meta(const std::filesystem::path& root,
                                                                 std::string_view session_id);
[[nodiscard]] base::Result<std::vector<std::string>> list(const std::filesystem::path& root);
[[nodiscard]] base::Status remove(const std::filesystem::path& root, std::string_view session_id);

}  // namespace voice
