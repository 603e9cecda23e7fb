#pragma once
// The pictures of a scanned PDF's pages, for recognition: one per page (its largest usable image
// object), at most 20, JPEGs as stored when small enough, anything else scaled to PNG. And how the
// recognised pages are put together under their headings within the call's time. The walk runs in a
// guard helper; the reply carries the pictures in a framing of their own.
//
// Thread-safety: pure functions; recognise_pages reads base::clock().

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "extraction/extractors.h"  // PageRange, OcrOutcome
#include "extraction/text_limits.h"

namespace extraction {

inline constexpr std::size_t kMaxPageImages = 20;
inline constexpr std::uint64_t kMaxDeclaredPixels = 80'000'000;
inline constexpr std::chrono::seconds kRecognitionTime{120};

inline constexpr std::string_view kNoPageImages =
    "Aus diesem PDF konnten keine Seitenbilder gelesen werden (nicht unterstützte Bildkodierung, z. B. JPEG 2000 "
    "oder CCITT-Fax).";

struct PageImage {
  std::uint64_t page = 0;  // 1-based
  std::string bytes;       // a JPEG as stored in the PDF, or a PNG made here
};

// A zlib stream inflated: at most `cap` bytes come out (the rest is not read, which is no failure),
// each taken from `budget` when one is given; nothing on a decompression error or a spent budget.
[[nodiscard]] std::optional<std::string> inflate_samples(std::string_view compressed,
                                                         office_formats::InflateBudget* budget = nullptr,
                                                         std::size_t cap = office_formats::kImageSampleCap);

// The page pictures in page order. Failures: "PDF konnte nicht gelesen werden: {error}", and
// kNoPageImages when no page has a usable picture.
[[nodiscard]] base::Result<std::vector<PageImage>> pdf_page_images(std::string_view pdf, std::optional<PageRange> range,
                                                                   const office_formats::TextLimits& limits);

// The pictures as one reply of a guard job, and back (a malformed reply is an error).
[[nodiscard]] std::string encode_page_images(const std::vector<PageImage>& images);
[[nodiscard]] base::Result<std::vector<PageImage>> decode_page_images(std::string_view reply);

// Recognises one picture with what is left of the call's time.
using RecognisePage = std::function<base::Result<std::string>(const PageImage& image, std::chrono::milliseconds left)>;
// The pictures recognised one after another, each under "--- Seite {n} (OCR) ---", until 120 s have
// passed; truncated when that stopped it or when the picture cap was reached. With no page
// recognised: the first failure, or "Die Texterkennung lieferte kein Ergebnis.".
[[nodiscard]] base::Result<OcrOutcome> recognise_pages(const std::vector<PageImage>& images,
                                                       const RecognisePage& recognise);

}  // namespace extraction
