#pragma once
// AMBREL_TEST_DOC_RUNTIME: a JSON file {"baseUrl","manifestKey","caFile"} that points the document
// runtime at a loopback release store and HTTPS server for tests. Honoured only when the file is
// the user's own, a regular file reached without a final link and writable by no one else; read
// once per run. With it, imports take `caFile` as their CA and admit 127.0.0.1 and [::1].
//
// Thread-safety: read once, then immutable.

#include <optional>
#include <string>

namespace doc_runtime {

struct TestDocRuntime {
  std::string base_url;
  std::string manifest_key;
  std::string ca_file;
};

[[nodiscard]] const std::optional<TestDocRuntime>& test_doc_runtime();

}  // namespace doc_runtime
