// The page pictures' wire form and their recognition, apart from the PDF reader: the program
// decodes the helper's reply and drives recognition without loading qpdf.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/utf8.h"
#include "extraction/internal/pdf_images.h"

namespace extraction {
namespace {

// Least significant byte first, whatever the machine's own order: 258 becomes 2, 1 and six zero
// bytes.
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads from the top byte down and moves the view past the eight bytes; a view that is too short
// stays as it was.
std::optional<std::uint64_t> get_u64(std::string_view& in) {
  if (in.size() < 8) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 8; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(8);
  return value;
}

}  // namespace

// A picture is written as page number, byte count and bytes, with no number of pictures in front:
// decode_page_images reads until nothing is left, and an empty list gives an empty string.
std::string encode_page_images(const std::vector<PageImage>& images) {
  std::string out;
  for (const PageImage& image : images) {
    put_u64(out, image.page);
    put_u64(out, image.bytes.size());
    out += image.bytes;
  }
  return out;
}

base::Result<std::vector<PageImage>> decode_page_images(std::string_view reply) {
  std::vector<PageImage> images;
  while (!reply.empty()) {
    const auto page = get_u64(reply);
    const auto size = get_u64(reply);
    // The size is compared with what remains after both numbers, before substr and remove_prefix
    // rely on it. One picture beyond kMaxPageImages rejects the whole reply.
    if (!page || !size || *size > reply.size() || images.size() >= kMaxPageImages) {
      return base::fail("malformed page pictures");
    }
    images.push_back({*page, std::string(reply.substr(0, *size))});
    reply.remove_prefix(*size);
  }
  return images;
}

base::Result<OcrOutcome> recognise_pages(const std::vector<PageImage>& images, const RecognisePage& recognise) {
  using std::chrono::duration_cast;
  const auto start = base::clock().steady_now();
  OcrOutcome outcome;
  std::optional<std::string> first_failure;
  bool any = false;
  bool stopped = false;
  for (const PageImage& image : images) {
    const auto elapsed = base::clock().steady_now() - start;
    if (duration_cast<std::chrono::seconds>(elapsed) >= kRecognitionTime) {
      stopped = true;
      break;
    }
    const auto left = duration_cast<std::chrono::milliseconds>(kRecognitionTime - elapsed);
    auto text = recognise(image, left);
    if (!text) {
      // A failed page does not stop the others; the first error is reported only if no page
      // succeeds.
      if (!first_failure) first_failure = std::move(text.error());
      continue;
    }
    any = true;
    outcome.text += "\n--- Seite " + std::to_string(image.page) + " (OCR) ---\n";
    outcome.text += base::trim_unicode_white_space_end(*text);
    outcome.text += "\n\n";
  }
  // A full list counts as truncated, because pdf_page_images stops collecting at that number and
  // later pages may have gone unread.
  outcome.truncated = stopped || images.size() >= kMaxPageImages;
  if (!any) return base::fail(first_failure.value_or("Die Texterkennung lieferte kein Ergebnis."));
  return outcome;
}

}  // namespace extraction
