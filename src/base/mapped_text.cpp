/*
 * Keeps a growing text in one anonymous mapping that append enlarges and discard thins out page by
 * page. Growth may move the mapping, so views taken before an append may dangle after it.
 */
#include "base/mapped_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace base {
namespace {

std::size_t page_size() {
  static const std::size_t size = std::size_t(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

MappedText::~MappedText() {
  if (data_) ::munmap(data_, capacity_);
}

bool MappedText::append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) {
    // Doubling only reserves address space: a page costs memory once it is written.
    std::size_t want = std::max(capacity_ * 2, size_ + bytes.size());
    // Rounded up to whole pages: with 4096-byte pages, 5000 becomes 8192.
    want = (want + page_size() - 1) / page_size() * page_size();
    void* p = data_ ? ::mremap(data_, capacity_, want, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = want;
  }
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

void MappedText::discard(std::string_view part) {
  if (part.empty() || part.data() < data_ || part.data() + part.size() > data_ + size_) return;
  const std::size_t page = page_size();
  std::size_t from = std::size_t(part.data() - data_);
  std::size_t to = from + part.size();
  // Rounded inwards, since the edge pages may hold neighbouring text: with 4096-byte pages, bytes
  // 5000 to 13000 release only 8192 to 12288.
  from = (from + page - 1) / page * page;
  to = to / page * page;
  if (to > from) ::madvise(data_ + from, to - from, MADV_DONTNEED);
}

}  // namespace base
