#pragma once
// The JSON form of a diff record: every key present in declared order, absent values as null.
// The one writer for every answer that carries a diff record.
//
// Thread-safety: pure functions.
#include <nlohmann/json.hpp>

#include "git/diff_record.h"

namespace git {

[[nodiscard]] nlohmann::ordered_json diff_record_json(const GitBranchDiff& diff);

}  // namespace git
