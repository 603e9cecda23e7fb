#pragma once
// A command argument that holds a list of document records (sheets, blocks, slides, edits …): absent
// or null is no list, an empty list is a list; the first refused item fails the argument with the
// record reader's message.
//
// Thread-safety: as the argument reader, one per invocation.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "documents/document.h"
#include "framework/args.h"

namespace documents {

template <class T>
base::Result<std::optional<std::vector<T>>> list_if_given(const framework::ArgReader& args, std::string_view key,
                                                          RecordRead<T> read) {
  return args.with_optional<std::vector<T>>(key,
                                            [&](const nlohmann::json& value) { return read_list<T>(value, read); });
}

}  // namespace documents
