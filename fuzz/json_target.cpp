// The headless protocol line and the argument readers: the JSON index must agree with nlohmann on
// what is valid JSON below the nesting limit, and every reader kind must answer a value or an
// error for every member of a call's arguments, never crash.
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/utf8.h"
#include "framework/args.h"
#include "framework/ipc.h"
#include "framework/json_index.h"
#include "fuzz_check.h"

namespace {

using framework::ArgReader;
using framework::JsonIndex;
using framework::JsonScanError;
using nlohmann::json;

constexpr std::string_view kLanes[] = {"preview", "editor"};

// nlohmann's parse and compare recurse once per level; the index has already bounded the depth
// of everything that reaches them.
void check_against_nlohmann(std::string_view text) {
  auto index = JsonIndex::scan(text);
  // nlohmann reads a NUL byte as the end of the text; JSON has no place for one.
  if (text.find('\0') != std::string_view::npos) {
    fuzz::check(!index, "the index accepted a NUL byte", text);
    return;
  }
  const bool nlohmann_accepts = json::accept(text);
  if (!index) {
    if (index.error().kind == JsonScanError::Kind::Depth) return;
    fuzz::check(!nlohmann_accepts, "the index refused JSON nlohmann accepts", text);
    std::string reason;
    fuzz::check(!framework::validate_json(text, &reason) && !reason.empty(), "validate_json disagrees with the index");
    // A valid value may start an invalid text; something other than white space must follow it.
    if (auto length = framework::json_value_length(text))
      fuzz::check(text.substr(*length).find_first_not_of(" \t\r\n") != std::string_view::npos,
                  "a value length that covers an invalid text", text);
    return;
  }
  fuzz::check(nlohmann_accepts, "the index accepted what nlohmann refuses", text);
  fuzz::check(framework::validate_json(text), "validate_json disagrees with the index");
  auto length = framework::json_value_length(text);
  fuzz::check(length && text.substr(*length).find_first_not_of(" \t\r\n") == std::string_view::npos,
              "the value length does not reach the end of a valid text", text);
  const json whole = json::parse(text);
  fuzz::check(index->is_object() == whole.is_object(), "the index and nlohmann see different kinds", text);
  if (!whole.is_object()) return;
  // The last occurrence of a name wins in both.
  json rebuilt = json::object();
  for (const auto& [key, value] : index->members()) {
    fuzz::check(base::is_valid_utf8(key), "a member name that is not UTF-8", key);
    rebuilt[key] = json::parse(value);
  }
  fuzz::check(rebuilt == whole, "the index's members differ from nlohmann's object", text);
}

template <class T>
void expect_answer(const base::Result<T>& r) {
  if (!r) fuzz::check(!r.error().empty(), "an empty argument error");
}

// Every reader kind, each with a reader of its own (a byte array is read once).
void read_every_kind(const framework::IpcInvocation& inv, std::string_view key) {
  expect_answer(ArgReader(inv).raw(key, true));
  expect_answer(ArgReader(inv).json(key));
  expect_answer(ArgReader(inv).opt_json(key));
  expect_answer(ArgReader(inv).string(key));
  expect_answer(ArgReader(inv).opt_string(key));
  expect_answer(ArgReader(inv).boolean(key));
  expect_answer(ArgReader(inv).opt_bool(key));
  expect_answer(ArgReader(inv).u32(key));
  expect_answer(ArgReader(inv).opt_u32(key));
  expect_answer(ArgReader(inv).u64(key));
  expect_answer(ArgReader(inv).opt_u64(key));
  expect_answer(ArgReader(inv).i64(key));
  expect_answer(ArgReader(inv).opt_i64(key));
  expect_answer(ArgReader(inv).f64(key));
  expect_answer(ArgReader(inv).opt_f64(key));
  expect_answer(ArgReader(inv).strings(key));
  expect_answer(ArgReader(inv).opt_strings(key));
  expect_answer(ArgReader(inv).variant(key, kLanes));
  expect_answer(ArgReader(inv).opt_variant(key, kLanes));
  expect_answer(ArgReader(inv).channel(key));

  ArgReader reader(inv);
  auto bytes = reader.bytes(key);
  if (!bytes) return fuzz::check(!bytes.error().empty(), "an empty byte-array error");
  // What the streaming reader took for bytes is what a document says.
  auto raw = ArgReader(inv).raw(key, false);
  fuzz::check(raw.has_value(), "bytes read from a member raw() cannot find");
  const json parsed = json::parse(**raw);
  fuzz::check(parsed.is_array() && parsed.size() == bytes->size(), "bytes from something else than an array", **raw);
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    fuzz::check(parsed[i].is_number_unsigned() && parsed[i].get<std::uint64_t>() == (*bytes)[i],
                "a byte that differs from the array", **raw);
  }
}

// The line as the headless back end reads it: an object whose "args" become a call's payload, or
// whose "bytes" become a raw body.
void read_as_call(std::string_view line) {
  auto index = JsonIndex::scan(line, {.max_depth = framework::kMaxJsonDepth + 1});
  if (!index || !index->is_object()) return;
  framework::IpcInvocation inv;
  inv.name = "fuzz_cmd";
  if (auto bytes = index->member("bytes")) {
    auto encoded = json::parse(*bytes);
    std::optional<std::vector<std::uint8_t>> body;
    if (encoded.is_string()) body = base::base64_decode(encoded.get<std::string>());
    if (body) {
      inv.payload = framework::IpcPayload::bytes(std::move(*body));
      read_every_kind(inv, "data");
    }
  }
  auto args = index->member("args");
  if (!args) return;
  inv.payload = framework::IpcPayload::json(std::string(*args));
  auto members = JsonIndex::scan(*args);
  if (members && members->is_object()) {
    for (const auto& [key, value] : members->members()) read_every_kind(inv, key);
  }
  read_every_kind(inv, "absent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_against_nlohmann(text);
  read_as_call(text);
  return 0;
}
