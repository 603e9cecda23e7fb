#pragma once
// Meeting audio chunks: numbered files "{channel}-{index}.webm" per meeting in the folder
// `meetings` of the application-data folder, channel "system" or "mic". The bytes are the front
// end's; nothing here reads them or removes a meeting by itself. A chunk is only ever replaced by
// a rename, so a reader sees the old chunk or the new one. Folders are 0700, files 0600.
//
// Thread-safety: every function may run on any thread; write and read belong on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace voice::meetings {

inline constexpr std::size_t kMaxChunk = 31'457'280;
inline constexpr std::string_view kTempPrefix = ".meeting-tmp-";

// "{channel}-{index:06}.webm": the channel is tested before the session id.
[[nodiscard]] base::Result<std::filesystem::path> chunk_path(const std::filesystem::path& root,
                                                             std::string_view session_id, std::string_view channel,
                                                             std::uint32_t index);
[[nodiscard]] base::Result<std::filesystem::path> session_dir(const std::filesystem::path& root,
                                                              std::string_view session_id);

// The checks made before any file work.
[[nodiscard]] base::Status check_chunk(std::size_t bytes);

// Answers the chunk file's path.
[[nodiscard]] base::Result<std::string> write_chunk(const std::filesystem::path& root, std::string_view session_id,
                                                    std::string_view channel, std::uint32_t index,
                                                    std::span<const std::uint8_t> data);
[[nodiscard]] base::Result<std::vector<std::uint8_t>> read_chunk(const std::filesystem::path& root,
                                                                 std::string_view session_id, std::string_view channel,
                                                                 std::uint32_t index);
[[nodiscard]] base::Status delete_chunk(const std::filesystem::path& root, std::string_view session_id,
                                        std::string_view channel, std::uint32_t index);
[[nodiscard]] base::Result<std::vector<std::string>> list_sessions(const std::filesystem::path& root);
[[nodiscard]] base::Status delete_session(const std::filesystem::path& root, std::string_view session_id);

}  // namespace voice::meetings
