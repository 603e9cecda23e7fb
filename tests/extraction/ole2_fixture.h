#pragma once
// Compound files for tests, written by the tests' own OLE2 writer (ole2_writer.py beside this file).

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "support/shell.h"

#ifndef AMBREL_EXTRACTION_TEST_DIR
#error "AMBREL_EXTRACTION_TEST_DIR names tests/extraction"
#endif

namespace test_support {

using StreamList = std::vector<std::pair<std::string, std::string>>;

// The compound file holding `streams` (paths below the root, storages joined by '/'); empty when
// the writer failed.
inline std::string make_compound_file(const StreamList& streams) {
  std::string spec = "{\"streams\": {";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& [path, data] = streams[i];
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    spec += (i ? ", \"" : "\"") + path + "\": \"" + base::base64_encode(std::span(bytes, data.size())) + "\"";
  }
  spec += "}}";
  char name[] = "/tmp/ole2_spec_XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(name, std::ios::binary) << spec;
  const ShellRun run =
      run_shell("/usr/bin/python3 '" AMBREL_EXTRACTION_TEST_DIR "/ole2_writer.py' < '" + std::string(name) + "'");
  ::unlink(name);
  return run.status == 0 ? run.out : std::string();
}

}  // namespace test_support
