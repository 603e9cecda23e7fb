#pragma once
// What one agent run gets from its model access: the environment built from the stored
// organisation credentials and the private credential files. Model access owns them; this
// header names them for the agent program's host.

#include "model_access/access_env.h"
