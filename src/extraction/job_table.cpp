// The jobs a guard helper runs, by name. Each format keeps its entries in its own block.
#include <array>

#include "extraction/guard.h"
#include "extraction/ocr.h"
#include "extraction/pdf_text_jobs.h"

namespace extract {
namespace {

constexpr auto kJobs = std::to_array<GuardJobEntry>({
    // ---- kinds, decoding, images ----
    // ---- Office Open XML, OpenDocument ----
    // ---- workbooks, legacy Word ----
    // ---- PDF, recognition ----
    {"pdf_text", &pdf_text_job},
    {"pdf_page_images", &pdf_page_images_job},
    {"ocr_image", &ocr_image_job},
    {"pdf_form_summary", &pdf_form_summary_job},
    // ---- RTF, e-mail, EPS ----
    {"", nullptr},  // ends the table, so every block above may stay empty
});

// Run once in each helper before its filter is installed (model loading).
constexpr auto kWarmUps = std::to_array<GuardWarmUp>({
    // ---- PDF, recognition ----
    &ocr::warm_up,
    nullptr,  // ends the list
});

}  // namespace

std::span<const GuardJobEntry> job_table() { return std::span(kJobs).first(kJobs.size() - 1); }

std::span<const GuardWarmUp> warm_ups() { return std::span(kWarmUps).first(kWarmUps.size() - 1); }

}  // namespace extract
