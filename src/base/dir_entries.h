#pragma once
// The entries of an open folder, read with getdents64 into a buffer on the stack: no DIR (which
// costs a duplicate descriptor, an fstat and a heap buffer per folder) and no stat per entry, the
// type coming from d_type (DT_UNKNOWN where the file system does not tell it).
//
// The listing reads from the descriptor's offset and leaves it at the end: a descriptor lists its
// folder once (openat and fstat on it are unaffected).

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <string_view>

namespace base {

// Calls `each(name, d_type)` for every entry of the folder `fd` but "." and "..". False when
// reading the folder failed (the entries seen up to then were passed on).
template <class Each>
bool for_each_dir_entry(int fd, Each&& each) {
  struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
  };
  alignas(linux_dirent64) char buf[16384];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const linux_dirent64*>(buf + off);
      off += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      each(std::string_view(name), e->d_type);
    }
  }
}

}  // namespace base
