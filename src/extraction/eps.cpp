#include "extraction/eps.h"

#include <string>

namespace eps {

bool is_eps(std::string_view bytes, std::optional<std::string_view> extension) {
  if (extension && (*extension == "eps" || *extension == "epsf" || *extension == "epsi" || *extension == "ps"))
    return true;
  if (bytes.size() < 4) return false;
  return bytes.starts_with("\xC5\xD0\xD3\xC6") || bytes.starts_with("%!PS");
}

base::Result<extract::RasterImage> decode_eps_preview(std::string_view /*bytes*/) {
  return base::fail(
      std::string("Die Vorschau der EPS-Datei kann noch nicht gelesen werden. Bitte die Grafik als TIFF, PNG oder PDF "
                  "exportieren."));
}

}  // namespace eps
