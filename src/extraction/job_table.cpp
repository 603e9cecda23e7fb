// The jobs a guard helper runs, by name. Each format keeps its entries in its own block.
#include <array>

#include "extraction/internal/archive_jobs.h"
#include "extraction/internal/detect_content.h"
#include "extraction/doc_legacy.h"
#include "extraction/email.h"
#include "extraction/eps.h"
#include "extraction/guard.h"
#include "extraction/image_job.h"
#include "extraction/internal/ocr.h"
#include "extraction/internal/odf_text.h"
#include "extraction/internal/onenote_jobs.h"
#include "extraction/internal/ooxml_text.h"
#include "extraction/internal/pdf_text_jobs.h"
#include "extraction/internal/rtf.h"
#include "extraction/internal/sheet_text.h"
#include "extraction/table_compute.h"

namespace extraction {
namespace {

constexpr auto kJobs = std::to_array<GuardJobEntry>({
    // ---- kinds, decoding, images ----
    {kImageGuardJob, &image_guard_job},
    {kDetectJob, &detect_job},
    {kSniffJob, &sniff_job},
    // ---- Office Open XML, OpenDocument ----
    {"docx", docx_job},
    {"pptx", pptx_job},
    {"odt", odt_job},
    {"ods", ods_job},
    {"odp", odp_job},
    // ---- workbooks, legacy Word ----
    {"xlsx", &xlsx_job},
    {"xls", &xls_job},
    {"doc", &extraction::doc_job},
    // ---- PDF, recognition ----
    {"pdf_text", &pdf_text_job},
    {"pdf_page_images", &pdf_page_images_job},
    {"ocr_image", &ocr_image_job},
    {"pdf_form_summary", &pdf_form_summary_job},
    // ---- RTF, e-mail, EPS ----
    {"rtf", &rtf_job},
    {"email_msg", &extraction::msg_job},
    {"email_eml", &extraction::eml_job},
    {"eps_preview", &extraction::preview_job},
    {"eps_rendered", &extraction::rendered_png_job},
    // ---- tables ----
    {"table_load", &extraction::table_compute::table_load_job},
    // ---- OneNote ----
    {"onenote_section", &extraction::onenote::section_job},
    {"onenote_objects", &extraction::onenote::objects_job},
    {"onenote_object", &extraction::onenote::object_job},
    {"onenote_toc", &extraction::onenote::toc_job},
    {"onenote_counts", &extraction::onenote::counts_job},
    // ---- archives, gzip, image text ----
    {"zip_list", &zip_list_job},
    {"zip_entry", &zip_entry_job},
    {"tar_list", &tar_list_job},
    {"tar_entry", &tar_entry_job},
    {"gz", &gz_job},
    {"image_text", &image_text_job},
    {"", nullptr},  // ends the table, so every block above may stay empty
});

// Run once in each helper before its filter is installed (model loading).
constexpr auto kWarmUps = std::to_array<GuardWarmUp>({
    // ---- kinds ----
    &load_sniffer,
    // ---- PDF, recognition ----
    &extraction::warm_up,
    nullptr,  // ends the list
});

}  // namespace

std::span<const GuardJobEntry> job_table() { return std::span(kJobs).first(kJobs.size() - 1); }

std::span<const GuardWarmUp> warm_ups() { return std::span(kWarmUps).first(kWarmUps.size() - 1); }

}  // namespace extraction
