#pragma once
// The page scripts put into every HTML document a preview shows: the file server's pages and the
// proxy's HTML answers. A pure text transformation: no state, no failure.
//
// Thread-safety: free functions; the build's host-origin list is made once, on first use.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace preview_inspect {

// The origins the app shell's own pages are served under; the bridge and the inspector answer only
// these when a page restricts its host origins.
inline constexpr std::array<std::string_view, 3> APP_SHELL_ORIGINS = {
    "ambrel://localhost",
    "http://ambrel.localhost",
    "https://ambrel.localhost",
};

// The page scripts' texts and what the injection writes into their placeholders.
struct PageScripts {
  std::string_view console_recorder;   // "__ZORV_CONSOLE_ENDPOINT__" at every occurrence
  std::string_view agent_bridge;       // "/*zorv-host-origins*/ []" once
  std::string_view element_inspector;  // "/*zorv-host-origins*/ []" once
  std::string_view cookie_shim;
  std::string_view nav_token_strip;  // "__ZORV_NAV_PARAM__" at every occurrence
};

// The scripts built into the program.
[[nodiscard]] const PageScripts& builtin_page_scripts();

// Where the head block goes: after the first `head` start tag, else after the first `html` start
// tag, else after the last prolog construct (byte-order mark, white space, comments, doctype,
// processing instructions); only the first 64 KiB are looked at.
[[nodiscard]] std::size_t script_insertion_point(std::string_view document);

// The origins a page that restricts its host origins answers: APP_SHELL_ORIGINS, then the origin
// of the development front end when the build serves its front end from there.
[[nodiscard]] std::vector<std::string> host_origins(std::optional<std::string_view> dev_front_end);
// This build's list.
[[nodiscard]] const std::vector<std::string>& app_host_origins();

// The document with the head block (nav element when `network_shims`, console recorder posting
// to `console_endpoint`, agent bridge) at the insertion point and the inspector element at the
// end. `console_endpoint` must hold no quote, backslash or line break. `origins` go into the
// scripts' host-origins placeholder, none writes `null` (the scripts then answer any parent).
[[nodiscard]] std::string inject_scripts(const PageScripts& scripts, std::string document,
                                         std::string_view console_endpoint,
                                         std::optional<std::span<const std::string>> origins, bool network_shims);

// `restrict_host_origins` writes app_host_origins() into the placeholder, else `null`: every page
// we serve passes true.
[[nodiscard]] inline std::string inject_preview_scripts(std::string document, std::string_view console_endpoint,
                                                        bool restrict_host_origins, bool network_shims) {
  std::optional<std::span<const std::string>> origins;
  if (restrict_host_origins) origins = app_host_origins();
  return inject_scripts(builtin_page_scripts(), std::move(document), console_endpoint, origins, network_shims);
}

}  // namespace preview_inspect
