#pragma once
// Compound files for tests, written by the tests' own OLE2 writer (ole2_writer.py beside this file).

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "support/shell.h"

#ifndef AMBREL_EXTRACTION_TEST_DIR
#error "AMBREL_EXTRACTION_TEST_DIR names tests/extraction"
#endif

namespace test_support {

using StreamList = std::vector<std::pair<std::string, std::string>>;

// What the fixture program `script` (beside this file) writes when given `spec` on standard input;
// empty when it failed.
inline std::string run_fixture_program(std::string_view script, std::string_view spec) {
  char name[] = "/tmp/fixture_spec_XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(name, std::ios::binary) << spec;
  const ShellRun run = run_shell("/usr/bin/python3 '" AMBREL_EXTRACTION_TEST_DIR "/" + std::string(script) + "' < '" +
                                 std::string(name) + "'");
  ::unlink(name);
  return run.status == 0 ? run.out : std::string();
}

inline std::string base64_of(std::string_view data) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  return base::base64_encode(std::span(bytes, data.size()));
}

// The compound file holding `streams` (paths below the root, storages joined by '/'; no quotes or
// backslashes in them), of version 3 (512-byte sectors) or 4 (4096); empty when the writer failed.
inline std::string make_compound_file(const StreamList& streams, int version = 3) {
  std::string spec = "{\"streams\": {";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& [path, data] = streams[i];
    spec += (i ? ", \"" : "\"") + path + "\": \"" + base64_of(data) + "\"";
  }
  spec += "}, \"version\": " + std::to_string(version) + "}";
  return run_fixture_program("ole2_writer.py", spec);
}

}  // namespace test_support
