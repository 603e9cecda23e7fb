#pragma once
// What bounds every extractor of untrusted documents. The crash guard hands one TextLimits into each
// job; an extractor stops once its text holds max_chars + 1 characters (the caller's cut then sets
// "truncated"), and every inflated byte of one job is charged to that job's InflateBudget.
//
// Thread-safety: InflateBudget and TextSink belong to one job on one thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace office_formats {

// The document reader's cut, in Unicode scalar values.
inline constexpr std::size_t kMaxDocumentChars = 2'000'000;
// One part of a container (a ZIP member, an OLE2 stream, a PDF stream), inflated.
inline constexpr std::size_t kPartCap = std::size_t{16} << 20;
// Decoded image samples of one picture.
inline constexpr std::size_t kImageSampleCap = std::size_t{32} << 20;

struct TextLimits {
  std::size_t max_chars = kMaxDocumentChars;
  std::size_t part_cap = kPartCap;
  std::size_t image_samples = kImageSampleCap;
  // What all parts of one job may inflate to together: 200 × the file's size, within 32–512 MiB.
  std::uint64_t inflate_budget = std::uint64_t{512} << 20;

  [[nodiscard]] static TextLimits for_file(std::size_t file_size, std::size_t max_chars = kMaxDocumentChars) {
    TextLimits limits;
    limits.max_chars = max_chars;
    const std::uint64_t scaled = std::uint64_t{file_size} * 200;
    limits.inflate_budget = std::clamp<std::uint64_t>(scaled, std::uint64_t{32} << 20, std::uint64_t{512} << 20);
    return limits;
  }
};

// The bytes one job may still inflate. A part that would pass it is unreadable.
class InflateBudget {
 public:
  explicit InflateBudget(std::uint64_t bytes) : left_(bytes) {}
  // Takes `bytes` from the budget; false (and nothing taken) when fewer are left.
  [[nodiscard]] bool take(std::uint64_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }
  [[nodiscard]] std::uint64_t left() const { return left_; }

 private:
  std::uint64_t left_;
};

// An extractor's growing text, which takes no more than max_chars + 1 characters: enough for the
// caller's cut to see that something was cut, and no more memory than that however large the input.
class TextSink {
 public:
  explicit TextSink(std::size_t max_chars) : left_(max_chars + 1) {}
  // Appends valid UTF-8 up to the limit; false once the text is full (further appends are dropped).
  bool append(std::string_view utf8) {
    std::size_t at = 0;
    while (at < utf8.size() && left_ > 0) {
      ++at;
      while (at < utf8.size() && (static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80) ++at;
      --left_;
    }
    text_.append(utf8.substr(0, at));
    return left_ > 0;
  }
  [[nodiscard]] bool full() const { return left_ == 0; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string take() && { return std::move(text_); }

 private:
  std::size_t left_;
  std::string text_;
};

}  // namespace office_formats
