/*
 * Fills buffers with kernel randomness and formats it as hex or UUID text. Every generator goes
 * through random_bytes, which fills its whole span or aborts, so callers have no failure to
 * handle. The device file is read only when the system call does not exist.
 */
#include "base/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/hex.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace base {
namespace {

bool fill_from_urandom(std::span<std::uint8_t> out) {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file; treating it as failure keeps the loop from spinning.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void no_randomness(int err) {
  base::log("random", "the kernel gave no random bytes (os error " + std::to_string(err) + "); stopping");
  std::abort();
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because the fallback's own calls may overwrite errno.
      const int err = errno;
      if (err == ENOSYS && fill_from_urandom(out.subspan(got))) return;
      no_randomness(err);
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string random_uuid_hex() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  // The high nibble becomes version 4 (0xAB gives 0x4B); below, the top two bits become variant 10
  // (0xFF gives 0xBF).
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return hex_lower(b);
}

std::string random_uuid() {
  const std::string h = random_uuid_hex();
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' + h.substr(20);
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  random_bytes({reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()});
  return hex_lower({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
}

}  // namespace base
