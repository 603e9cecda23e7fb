// Reads URL cases (one a line, with {backend}, {tunnel}, {global}, {regional} and {bucket} standing for
// the configured hosts) and prints one JSON line per case: the expanded URL, our serialisation of it
// (null when it does not parse) and, per object of the HTTP origin list, whether its pattern matches.
// With --patterns it prints the list's patterns instead, one a line.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app_config/settings.h"
#include "base/url.h"
#include "framework/acl/internal/url_pattern.h"

namespace settings = app_config::settings;

std::string expand(std::string line) {
  const std::pair<std::string_view, std::string> vars[] = {
      {"{backend}", std::string(settings::kBackendDomain)},
      {"{tunnel}", std::string(settings::kTunnelDomain)},
      {"{global}", std::string(settings::kStorageGlobalEndpoint)},
      {"{regional}", std::string(settings::kStorageRegionalEndpoint)},
      {"{bucket}", std::string(settings::kAttachmentsProductionBucket)},
  };
  for (const auto& [name, value] : vars)
    for (auto at = line.find(name); at != std::string::npos; at = line.find(name)) line.replace(at, name.size(), value);
  return line;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--patterns") {
    for (const auto& entry : settings::kHttpOriginList) std::cout << entry.url << "\n";
    return 0;
  }
  std::vector<framework::acl::UrlPattern> patterns;
  for (const auto& entry : settings::kHttpOriginList) {
    auto p = framework::acl::UrlPattern::parse(entry.url);
    if (!p) {
      std::cerr << p.error() << "\n";
      return 1;
    }
    patterns.push_back(std::move(*p));
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    std::string url = expand(line);
    nlohmann::json out = {{"url", url}, {"href", nullptr}};
    std::string match;
    if (auto parsed = base::Url::parse(url)) {
      out["href"] = parsed->href();
      for (const auto& p : patterns) match += p.matches(*parsed) ? '1' : '0';
    } else {
      match.assign(patterns.size(), '0');
    }
    out["match"] = match;
    std::cout << out.dump() << "\n";
  }
  return 0;
}
