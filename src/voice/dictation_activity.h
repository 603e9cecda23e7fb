#pragma once
// The activity held while the overlay shows. Linux has no app nap to keep off, so the token
// stands for nothing; it is kept so that showing twice holds one and hiding ends it.
//
// Thread-safety: guards its own data.

#include <optional>

#include "base/guarded.h"

namespace voice {

struct ActivityToken {};

struct DictationActivity {
  base::Guarded<std::optional<ActivityToken>> token;
};

}  // namespace voice
