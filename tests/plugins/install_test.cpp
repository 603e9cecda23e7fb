#include <gtest/gtest.h>

#include "plugin_fixture.h"
