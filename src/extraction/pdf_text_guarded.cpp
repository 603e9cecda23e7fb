// The guarded entry points of the PDF path: each runs its job in a guard helper.
#include <chrono>

#include "extraction/extractors.h"
#include "extraction/guard.h"
#include "extraction/internal/pdf_images.h"
#include "extraction/internal/pdf_text_jobs.h"

namespace extraction {
namespace {

constexpr std::string_view kPdfLabel = "Das PDF";
// A recognition stops at the call's time left plus this much for the page under way.
constexpr std::chrono::seconds kPageGrace{30};

}  // namespace

base::Result<std::string> extract_pdf(std::string_view bytes, std::optional<PageRange> pages,
                                      const office_formats::TextLimits& limits) {
  JobRequest request;
  request.job = "pdf_text";
  request.input = bytes;
  request.args = page_range_args(pages);
  request.label = kPdfLabel;
  request.limits = limits;
  return run_job(request);
}

// Works in two stages: one job collects the pages' pictures, then recognise_pages calls back with
// a single picture and the time left, and each such call runs a job of its own. A failure of the
// first job is passed on unchanged.
base::Result<OcrOutcome> ocr_pdf(std::string_view bytes, std::optional<PageRange> pages) {
  JobRequest collect;
  collect.job = "pdf_page_images";
  collect.input = bytes;
  collect.args = page_range_args(pages);
  collect.label = kPdfLabel;
  collect.limits = office_formats::TextLimits::for_file(bytes.size());
  auto reply = run_job(collect);
  if (!reply) return base::fail(std::move(reply.error()));
  auto images = decode_page_images(*reply);
  // A reply that arrives but cannot be unpacked is reported with the guard's crash message.
  if (!images) return base::fail(guard_crash_message(kPdfLabel));
  // The packed reply is dropped before the long recognition starts, so images must not point into
  // it.
  reply = {};
  return recognise_pages(*images, [](const PageImage& image, std::chrono::milliseconds left) {
    JobRequest recognise;
    recognise.job = "ocr_image";
    recognise.input = image.bytes;
    recognise.label = "Die Texterkennung";
    recognise.crash_sentence = "Texterkennung fehlgeschlagen: Die Erkennung wurde vorzeitig beendet.";
    // With 5 seconds left, the job may run for 35.
    recognise.wall = left + kPageGrace;
    return run_job(recognise);
  });
}

// Works on a best-effort basis: a failed job or an empty summary returns the text unchanged, so
// the caller never sees an error from here.
std::string with_form_fields(std::string_view bytes, std::string text) {
  JobRequest request;
  request.job = "pdf_form_summary";
  request.input = bytes;
  request.label = kPdfLabel;
  request.limits = office_formats::TextLimits::for_file(bytes.size());
  auto summary = run_job(request);
  if (summary && !summary->empty()) text += *summary;
  return text;
}

}  // namespace extraction
