#pragma once
// A long text in a memory mapping of its own. Appending never copies what is already there
// (the mapping grows by moving its pages, not their bytes), and the one reader of a part can
// hand that part's pages back to the system while it reads: a long line is never held twice,
// and its memory shrinks as it is turned into something else.
//
// Thread-safety: one owner appends; once shared the text is only read, and discard() is for
// the one reader of the part it names.

#include <cstddef>
#include <string_view>

namespace base {

class MappedText {
 public:
  MappedText() = default;
  ~MappedText();
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;

  // False when the system gives no memory for it; the text is then unchanged.
  [[nodiscard]] bool append(std::string_view bytes);
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // The whole pages inside `part` (a part of view()) go back to the system; the bytes there
  // read as zero afterwards.
  void discard(std::string_view part);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace base
