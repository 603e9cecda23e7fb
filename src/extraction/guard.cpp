#include "extraction/guard.h"

namespace extract {

std::string guard_crash_message(std::string_view label) {
  return std::string(label) + " konnte nicht verarbeitet werden (beschädigt oder nicht unterstützt).";
}

void configure_guard(GuardOptions) {}
void stop_guard_helpers() {}

base::Result<std::string> run_job(const JobRequest& request) {
  return base::fail(request.crash_sentence.empty() ? guard_crash_message(request.label) : request.crash_sentence);
}

base::Result<std::string> guard_parse(std::string_view label, std::string_view job, std::string_view input) {
  JobRequest request;
  request.job = job;
  request.input = input;
  request.label = label;
  return run_job(request);
}

}  // namespace extract
