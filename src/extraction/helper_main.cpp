// ambrel-desktop-extract-helper: the crash guard's helper program (parsing only, no toolkit).
#include "extraction/guard_helper.h"

int main(int argc, char** argv) {
  return extract::serve_guard_helper(argc, argv, extract::job_table(), extract::warm_ups());
}
