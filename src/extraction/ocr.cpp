#include "extraction/internal/ocr.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/guarded.h"
#include "extraction/image_codecs.h"

namespace extraction {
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

}  // namespace extraction
