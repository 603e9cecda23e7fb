#pragma once
// A file read whole from one descriptor: its status taken from that descriptor, then at most
// cap + 1 bytes read, so a file that grows after the check cannot pass the cap and a FIFO or
// device swapped in cannot hold the reader (the open is non-blocking).
//
// Thread-safety: pure.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace base {

struct CappedReadError {
  enum class Kind { Io, NotRegular, TooLarge };
  Kind kind = Kind::Io;
  IoError error;  // Io
};

enum class FinalLink {
  Follow,  // as the callers' status checks do
  Refuse,  // a final link fails the open (ELOOP): for a file whose own status was checked
};

// Opens `path` for reading and takes the file's status from that descriptor.
[[nodiscard]] std::expected<std::string, CappedReadError> read_capped_regular(const std::filesystem::path& path,
                                                                              std::size_t cap,
                                                                              FinalLink final_link = FinalLink::Follow);
// The same for `name` in the folder `dir_fd`; a final link is refused (ELOOP).
[[nodiscard]] std::expected<std::string, CappedReadError> read_capped_regular(int dir_fd, const std::string& name,
                                                                              std::size_t cap);
// The same on a descriptor the caller opened.
[[nodiscard]] std::expected<std::string, CappedReadError> read_capped_regular(UniqueFd fd, std::size_t cap);

}  // namespace base
