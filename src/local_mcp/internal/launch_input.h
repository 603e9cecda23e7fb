#pragma once
// The editor's input and a connection test's input: one strict frame and one set of rules for
// the members both have (id, name, command, args, env, cwd, url, headers); each input reads its
// own other members. An argument's fault names no place: the framework reads arguments as values.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "framework/json_fields.h"

namespace local_mcp::internal {

using framework::json_fields::Members;
using framework::json_fields::members_of;
using framework::json_fields::missing;
using framework::json_fields::nullable_text;
using framework::json_fields::nullable_text_map;
using framework::json_fields::Read;
using framework::json_fields::scan_strict;
using framework::json_fields::text_value;
using framework::json_fields::texts;

// `other(key, value, input)` reads a member that is not shared (Read<void>; unknown keys pass).
template <class Input, class Other>
base::Result<Input> read_launch_input(std::string_view text, std::string_view what, Other other) {
  auto read = [&]() -> Read<Input> {
    TRY(scan_strict(text));
    ASSIGN_OR_RETURN(const Members members, members_of(text, what));
    Input input;
    bool has_name = false, has_command = false;
    for (const auto& [key, value] : members) {
      if (key == "id") {
        ASSIGN_OR_RETURN(input.id, nullable_text(value));
      } else if (key == "name") {
        ASSIGN_OR_RETURN(input.name, text_value(value));
        has_name = true;
      } else if (key == "command") {
        ASSIGN_OR_RETURN(input.command, text_value(value));
        has_command = true;
      } else if (key == "args") {
        ASSIGN_OR_RETURN(input.args, texts(value));
      } else if (key == "env") {
        ASSIGN_OR_RETURN(input.env, nullable_text_map(value));
      } else if (key == "cwd") {
        ASSIGN_OR_RETURN(input.cwd, nullable_text(value));
      } else if (key == "url") {
        ASSIGN_OR_RETURN(input.url, nullable_text(value));
      } else if (key == "headers") {
        ASSIGN_OR_RETURN(input.headers, nullable_text_map(value));
      } else {
        TRY(other(key, value, input));
      }
    }
    if (!has_name) return std::unexpected(missing(text, "name"));
    if (!has_command) return std::unexpected(missing(text, "command"));
    return input;
  };
  auto input = read();
  if (!input) return base::fail(std::move(input.error().message));
  return *std::move(input);
}

}  // namespace local_mcp::internal
