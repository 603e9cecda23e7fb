// The table analysis refuses its arguments before any work, key by key in the order they are read;
// the aggregations and filters are read from their JSON once the other keys passed.
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "ipc/extraction.h"
#include "support/command_cases.h"

namespace {

using AnalyzeTableArguments = test_support::CommandCases;

TEST_F(AnalyzeTableArguments, RefusalsInTheirOrder) {
  expect(
      &ipc::zorivu_analyze_table, "zorivu_analyze_table",
      {
          {R"({"scope":"code","path":"t.csv","headerRow":-1})",
           R"(err "invalid args `headerRow` for command `zorivu_analyze_table`: invalid value: integer `-1`, expected u32")"},
          {R"({"scope":"code","path":"t.csv","aggregations":{}})",
           R"(err "invalid args `aggregations` for command `zorivu_analyze_table`: invalid type: map, expected a sequence")"},
          {R"({"scope":"code","path":"t.csv","aggregations":[{"column":"A"}]})",
           R"(err "invalid args `aggregations` for command `zorivu_analyze_table`: missing field `op`")"},
          {R"({"scope":"code","path":"t.csv","aggregations":[{"op":"sum"}],"filters":[{"column":"A"}]})",
           R"(err "invalid args `filters` for command `zorivu_analyze_table`: missing field `op`")"},
          {R"({"scope":"code","path":"t.csv","aggregations":[{"op":"sum"}],"filters":null,"limit":1})",
           R"(err "state not managed for field `state` on command `zorivu_analyze_table`. You must call `.manage()` before using this command")"},
      });
}

}  // namespace
