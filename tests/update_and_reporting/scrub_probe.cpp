// Reads one JSON string per line and prints, per line, the scrubbers' answers and every
// pattern's matches as byte ranges; "--patterns" prints the patterns themselves.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "update_and_reporting/internal/report_scrub.h"

int main(int argc, char** argv) {
  const auto table = update_and_reporting::patterns();
  if (argc > 1 && std::string(argv[1]) == "--patterns") {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : table) out.push_back({p.name, p.expression});
    std::cout << out.dump() << "\n";
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string text = nlohmann::json::parse(line).get<std::string>();
    nlohmann::json matches = nlohmann::json::array();
    for (std::size_t i = 0; i < table.size(); ++i) matches.push_back(update_and_reporting::matches_of(i, text));
    nlohmann::json out = {{"redacted", update_and_reporting::redact_paths(text)},
                          {"message", update_and_reporting::content_free_message(text)},
                          {"matches", matches}};
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  return 0;
}
