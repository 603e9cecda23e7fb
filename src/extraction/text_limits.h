#pragma once
// The limits live beside the container readers below this folder; extraction code keeps its include.
#include "office_formats/text_limits.h"
