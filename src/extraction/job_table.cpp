// The jobs a guard helper runs, by name. Each format keeps its entries in its own block.
#include <array>

#include "extraction/doc_legacy.h"
#include "extraction/guard.h"
#include "extraction/odf_text.h"
#include "extraction/ooxml_text.h"
#include "extraction/sheet_text.h"

namespace extract {
namespace {

constexpr auto kJobs = std::to_array<GuardJobEntry>({
    // ---- kinds, decoding, images ----
    // ---- Office Open XML, OpenDocument ----
    {"docx", docx_job},
    {"pptx", pptx_job},
    {"odt", odt_job},
    {"ods", ods_job},
    {"odp", odp_job},
    // ---- workbooks, legacy Word ----
    {"xlsx", &xlsx_job},
    {"xls", &xls_job},
    {"doc", &doc_legacy::doc_job},
    // ---- PDF, recognition ----
    // ---- RTF, e-mail, EPS ----
    {"", nullptr},  // ends the table, so every block above may stay empty
});

// Run once in each helper before its filter is installed (model loading).
constexpr auto kWarmUps = std::to_array<GuardWarmUp>({
    // ---- PDF, recognition ----
    nullptr,  // ends the list
});

}  // namespace

std::span<const GuardJobEntry> job_table() { return std::span(kJobs).first(kJobs.size() - 1); }

std::span<const GuardWarmUp> warm_ups() { return std::span(kWarmUps).first(kWarmUps.size() - 1); }

}  // namespace extract
