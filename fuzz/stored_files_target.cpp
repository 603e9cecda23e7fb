// The store and window-state file readers. Input: one byte choosing the reader, then the file's
// text. What reads is an object of what the file held, and writes back as text that reads again
// to the same values.
#include "framework/plugins/internal/shared.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace internal = framework::plugins::internal;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  const bool store = data[0] & 1;
  auto values = store ? internal::read_store_text(text, "/fuzz/store.json") : internal::read_window_placements(text);
  if (!values) {
    fuzz::check(!values.error().empty(), "an empty reason");
    return 0;
  }
  fuzz::check(values->is_object(), "a stored file read as something else than an object", text);
  if (!store) {
    for (const auto& [label, state] : values->items()) fuzz::check(state.is_object(), "a placement that is no object");
  }
  // The writers dump what was read; invalid UTF-8 cannot have passed the reader.
  const std::string written = values->dump(2);
  auto again =
      store ? internal::read_store_text(written, "/fuzz/store.json") : internal::read_window_placements(written);
  fuzz::check(again && *again == *values, "what was written does not read back", written);
  return 0;
}
