// ambrel-desktop-extract-helper: the crash guard's helper program (parsing and document work only,
// no toolkit). It runs the text extractors' jobs and the document jobs.
#include <vector>

#include "documents/document.h"
#include "extraction/guard.h"
#include "extraction/guard_helper.h"

int main(int argc, char** argv) {
  std::vector<extraction::GuardJobEntry> jobs(extraction::job_table().begin(), extraction::job_table().end());
  jobs.insert(jobs.end(), documents::guard_jobs().begin(), documents::guard_jobs().end());
  return extraction::serve_guard_helper(argc, argv, jobs, extraction::warm_ups());
}
