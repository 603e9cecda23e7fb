// ambrel-desktop-extract-helper: the crash guard's helper program (parsing and document work only,
// no toolkit). It runs the text extractors' jobs and the document jobs.
#include <vector>

#include "documents/document.h"
#include "extraction/guard.h"
#include "extraction/guard_helper.h"

int main(int argc, char** argv) {
  std::vector<extract::GuardJobEntry> jobs(extract::job_table().begin(), extract::job_table().end());
  jobs.insert(jobs.end(), document::guard_jobs().begin(), document::guard_jobs().end());
  return extract::serve_guard_helper(argc, argv, jobs, extract::warm_ups());
}
