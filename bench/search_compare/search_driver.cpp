// Our side of bench/search_compare/search_compare.py: one content search or one pattern search
// over a tree, as the commands run them (100,000 files, 20 s), printing the number of results.
// Usage:
//   bench_search_driver grep ROOT QUERY [regex] [-i] [count]
//   bench_search_driver glob ROOT PATTERN
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "file_tools/content_search.h"
#include "file_tools/find_files.h"
#include "workspace_access/access_state.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s grep|glob ROOT QUERY [regex] [-i] [count]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path root = fs::canonical(argv[2]);
  const file_tools::WalkLimits limits{100'000, std::chrono::seconds(20)};
  if (mode == "glob") {
    workspace_access::ZorivuState state;
    state.insert_root(workspace_core::Scope::Code, root);
    auto r = file_tools::glob_inner(state.scoped(workspace_core::Scope::Code), argv[3], std::nullopt,
                                    file_tools::IncludeIgnored::No, limits);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    std::printf("paths %zu%s\n", r->paths.size(), r->truncated ? " truncated" : "");
    return 0;
  }
  file_tools::SearchOptions o;
  o.query = argv[3];
  o.max_results = 200;
  o.case_mode = file_tools::CaseMode::Sensitive;
  for (int i = 4; i < argc; ++i) {
    if (!std::strcmp(argv[i], "regex")) o.literal = false;
    if (!std::strcmp(argv[i], "-i")) o.case_mode = file_tools::CaseMode::Insensitive;
    if (!std::strcmp(argv[i], "count")) o.output_mode = file_tools::OutputMode::Count;
  }
  auto r = file_tools::search({root}, o, limits);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  unsigned long long counted = 0;
  for (const auto& c : r->counts) counted += c.count;
  // One line the comparison script parses: hits, files with counts, their sum, files seen.
  std::printf("hits %zu counts %zu sum %llu files %llu%s\n", r->hits.size(), r->counts.size(), counted,
              static_cast<unsigned long long>(r->files_seen), r->ignored_match ? " ignored-match" : "");
  return 0;
}
