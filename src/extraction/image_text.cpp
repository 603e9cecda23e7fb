// The guarded side of image text: EPS through its preview (which runs its own jobs and the
// renderer from here), every other picture in one helper job.
#include "extraction/image_text.h"

#include <chrono>

#include "extraction/eps.h"
#include "extraction/guard.h"

namespace extraction {
namespace {

// Recognition of a large picture takes longer than a parse.
constexpr std::chrono::minutes kRecognitionWall{3};

bool is_eps(std::string_view bytes) {
  return bytes.size() >= 4 && (bytes.starts_with("\xC5\xD0\xD3\xC6") || bytes.starts_with("%!PS"));
}

base::Result<std::string> recognise(std::string_view job, std::string_view bytes) {
  JobRequest request;
  request.job = job;
  request.input = bytes;
  request.label = "Die Texterkennung";
  request.crash_sentence = "Texterkennung fehlgeschlagen: Die Erkennung wurde vorzeitig beendet.";
  request.wall = kRecognitionWall;
  return run_job(request);
}

}  // namespace

base::Result<std::string> ocr_standalone_image(std::string_view bytes) {
  if (is_eps(bytes)) {
    ASSIGN_OR_RETURN(RasterImage picture, extraction::decode_eps_preview(bytes));
    ASSIGN_OR_RETURN(std::string png, extraction::preview_as_png(picture));
    return recognise("ocr_image", png);
  }
  return recognise("image_text", bytes);
}

}  // namespace extraction
