#include "extraction/ocr.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/guarded.h"
#include "extraction/image_codecs.h"

namespace ocr {
namespace {

struct Engine {
  tesseract::TessBaseAPI* api = nullptr;
  std::string failure;  // why the models did not load, kept so every call says it
  bool tried = false;
};

base::Guarded<Engine>& engine() {
  static base::Guarded<Engine> instance;
  return instance;
}

// Under the engine's lock.
void load(Engine& e) {
  if (e.tried) return;
  e.tried = true;
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  if (api->Init(nullptr, "deu+eng", tesseract::OEM_DEFAULT) != 0) {
    e.failure = "die Sprachmodelle deu+eng konnten nicht geladen werden";
    return;
  }
  // The command-line program's default; the library's own default reads the page as one block.
  api->SetPageSegMode(tesseract::PSM_AUTO);
  // Owned by a static made after tesseract's own model cache, so it goes first at exit and hands
  // its models back to a cache that still exists.
  static const std::unique_ptr<tesseract::TessBaseAPI> owner = std::move(api);
  e.api = owner.get();
}

struct PixFree {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};

}  // namespace

void warm_up() {
  engine().with_lock([](Engine& e) { load(e); });
}

base::Result<std::string> ocr_image(std::string_view bytes) {
  if (bytes.empty()) return base::fail("Das Bild ist leer.");
  if (bytes.size() > kMaxImageBytes) {
    return base::fail("Das Bild ist zu groß für die Texterkennung (" + std::to_string(bytes.size()) +
                      " Bytes); das Limit liegt bei " + std::to_string(kMaxImageBytes) + " Bytes.");
  }
  return engine().with_lock([&](Engine& e) -> base::Result<std::string> {
    load(e);
    if (!e.api) return base::fail("Texterkennung fehlgeschlagen: " + e.failure);
    std::unique_ptr<Pix, PixFree> pix(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
    if (!pix) return base::fail("Texterkennung fehlgeschlagen: das Bild ließ sich nicht lesen");
    tesseract::TessBaseAPI& api = *e.api;
    api.SetImage(pix.get());
    if (api.Recognize(nullptr) != 0) {
      api.Clear();
      return base::fail("Texterkennung fehlgeschlagen: die Erkennung brach ab");
    }
    std::string text;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    bool first = true;
    if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
      do {
        std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!line) continue;
        std::string_view view(line.get());
        while (!view.empty() && view.back() == '\n') view.remove_suffix(1);
        if (!first) text += '\n';
        text += view;
        first = false;
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    it.reset();
    api.Clear();
    return text;
  });
}

}  // namespace ocr

namespace extract {

std::optional<std::string> downscale_to_png(RasterImage picture) {
  const std::uint32_t longer = std::max(picture.width, picture.height);
  if (longer > kMaxRecognitionSide) {
    const auto side = [&](std::uint32_t length) {
      const double scaled = std::round(double(length) * kMaxRecognitionSide / longer);
      return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(scaled));
    };
    picture = image_codecs::scale(picture, side(picture.width), side(picture.height));
  }
  auto png = image_codecs::encode_png(picture);
  if (!png) return std::nullopt;
  return std::move(*png);
}

RasterImage flatten_onto_white(const RasterImage& picture) {
  RasterImage out;
  out.width = picture.width;
  out.height = picture.height;
  out.channels = 3;
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  out.pixels.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = picture.pixels.data() + i * picture.channels;
    std::uint8_t rgba[4] = {0, 0, 0, 255};
    switch (picture.channels) {
      case 1: rgba[0] = rgba[1] = rgba[2] = p[0]; break;
      case 2: rgba[0] = rgba[1] = rgba[2] = p[0], rgba[3] = p[1]; break;
      case 3: rgba[0] = p[0], rgba[1] = p[1], rgba[2] = p[2]; break;
      default: rgba[0] = p[0], rgba[1] = p[1], rgba[2] = p[2], rgba[3] = p[3]; break;
    }
    for (int c = 0; c < 3; ++c) {
      out.pixels[i * 3 + c] = static_cast<std::uint8_t>((rgba[c] * rgba[3] + (255 - rgba[3]) * 255) / 255);
    }
  }
  return out;
}

}  // namespace extract
