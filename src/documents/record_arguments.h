#pragma once
// A command argument that holds a list of document records (sheets, blocks, slides, edits …), read
// from its JSON value: absent or null is no list, an empty list is a list; the first refused item
// fails the argument with the record reader's message, worded as the argument reader's refusal of
// that key.
//
// Thread-safety: pure functions.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "documents/document.h"
#include "framework/args.h"
#include "framework/typed_args.h"

namespace documents {

template <class T>
base::Result<std::optional<std::vector<T>>> list_if_given(std::string_view command, std::string_view key,
                                                          const std::optional<framework::JsonValue>& value,
                                                          RecordRead<T> read) {
  if (!value) return std::optional<std::vector<T>>();
  auto list = read_list<T>(value->value, read);
  if (!list) return base::fail(framework::invalid_args(command, key, list.error()));
  return std::optional<std::vector<T>>(std::move(*list));
}

}  // namespace documents
