#include "update_and_reporting/crash_reporter.h"

// The crash child's own program. It loads a handful of libraries instead of the whole
// program's, so it runs a few milliseconds after it is started and costs start-up nothing.
int main() { return update_and_reporting::crash_reporter::child_main(); }
