#pragma once
// Stand-in until the forwarding's admission rule lands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace inspect_proxy {

enum class Admission { Admitted, AdmittedByNavToken, Refused, NoFetchMetadata };
[[nodiscard]] Admission admit_request(bool strict, std::string_view method, std::optional<std::string_view> site,
                                      std::optional<std::string_view> mode, std::optional<std::string_view> dest,
                                      bool token_admitted);
[[nodiscard]] std::string proxied_url(std::uint16_t front_port, std::string_view path_and_query,
                                      const std::optional<std::string>& token);

}  // namespace inspect_proxy
