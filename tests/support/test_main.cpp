// The main of every test program: the tests run in a private home, HOME and the XDG folders
// pointing into a temporary folder removed at the end, so no test reads what the user who runs
// them keeps in their own folders (granted folders, settings, caches) or changes it.
#include <gtest/gtest.h>

#include "base/temp_home.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const base::TempHome home;
  return RUN_ALL_TESTS();
}
