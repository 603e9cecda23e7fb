// The guarded entry point of e-mail text: each format under its own label and sentence.
#include "extraction/email.h"
#include "extraction/guard.h"

namespace extraction {
namespace {

constexpr std::string_view kMsgLabel = "Die Outlook-Nachricht";
constexpr std::string_view kEmlLabel = "Die E-Mail";

// Both formats share this request; only job, label and the sentence built from the label differ.
// The views in it refer to the caller's bytes, which must live until run_job returns.
base::Result<std::string> guarded(std::string_view bytes, std::string_view job, std::string_view label,
                                  const office_formats::TextLimits& limits) {
  extraction::JobRequest request;
  request.job = job;
  request.input = bytes;
  request.label = label;
  request.limits = limits;
  request.site = "email::guard";
  request.crash_sentence = std::string(label) + " konnte nicht gelesen werden — der Aufbau wird nicht unterstützt.";
  return extraction::run_job(request);
}

}  // namespace

base::Result<std::string> extract_email(std::string_view bytes, const office_formats::TextLimits& limits) {
  // These four bytes open a compound file. Shorter or different input, even an empty one, goes to
  // the MIME job.
  const bool msg = bytes.size() >= 4 && bytes.starts_with("\xD0\xCF\x11\xE0");
  return guarded(bytes, msg ? "email_msg" : "email_eml", msg ? kMsgLabel : kEmlLabel, limits);
}

}  // namespace extraction
