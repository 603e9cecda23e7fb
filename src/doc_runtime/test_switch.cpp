/*
 * Reads an optional override for the document runtime from the JSON file that an environment
 * variable names. The file counts only when all three strings are present; otherwise the reason
 * goes to stderr and callers see an empty optional.
 */
#include "doc_runtime/internal/test_switch.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/test_switch_file.h"

namespace doc_runtime {

namespace {

base::Result<TestDocRuntime> read_switch(const char* file) {
  auto body = base::read_test_switch_file(file);
  if (!body) return std::unexpected(body.error());
  // With exceptions turned off, malformed text yields a discarded value, which the check below
  // turns into an error.
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail(std::string(file) + " is not a JSON object");
  TestDocRuntime t;
  for (auto [key, out] :
       {std::pair{"baseUrl", &t.base_url}, {"manifestKey", &t.manifest_key}, {"caFile", &t.ca_file}}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return base::fail(std::string("\"") + key + "\" is not a string");
    *out = it->get<std::string>();
  }
  return t;
}

}  // namespace

const std::optional<TestDocRuntime>& test_doc_runtime() {
  // The static initialiser runs once, even when several threads call first together, so a later
  // change to the variable or file has no effect.
  static const std::optional<TestDocRuntime> value = []() -> std::optional<TestDocRuntime> {
    const char* file = std::getenv("AMBREL_TEST_DOC_RUNTIME");
    if (!file || !*file) return std::nullopt;
    auto t = read_switch(file);
    if (!t) {
      std::fprintf(stderr, "[doc_runtime] test switch ignored: %s\n", t.error().c_str());
      return std::nullopt;
    }
    return *t;
  }();
  return value;
}

}  // namespace doc_runtime
