#pragma once
// Conversation titles written by a model: the front end's request, its limits, and one run of the
// agent program in its print mode that hands back the cleaned answer. A run belongs to no session
// and leaves nothing behind: the prompt goes in on standard input, at most 16383 bytes of answer
// come back on standard output, and the whole run, waiting for the program's exit included, ends
// at one deadline past which its process group is killed.
//
// Developer builds (AMBREL_DEVELOPER_BUILD=1) let AMBREL_TEST_TITLE_DEADLINE_MS shorten the
// deadline (never lengthen it), so the time-out is tested through the real program.
//
// Thread-safety: the request functions are pure. generate_title blocks (the run, up to its deadline
// and the kill): call it from the blocking pool; calls share nothing and may run side by side.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model_access/access_env.h"
#include "base/result.h"

namespace framework {
class App;
}

namespace agent_cli {

inline constexpr std::size_t kTitlePromptLimit = 65536;  // bytes, each of the two prompts
inline constexpr std::size_t kTitleAnswerLimit = 16384;  // an answer of this many bytes is refused
inline constexpr std::chrono::seconds kTitleDeadline{60};

// The "request" argument of vizari_cli_title.
struct TitleRequest {
  model_access::AccessKind access = model_access::AccessKind::Subscription;
  std::string system_prompt;
  std::string prompt;
};

// Reads the request object (its JSON text): repeated keys refused, other keys ignored, a missing
// `access` as subscription access. The error is the reader's bare message.
[[nodiscard]] base::Result<TitleRequest> read_title_request(std::string_view json_text);

// The limits of the two prompts, sizes before blankness.
[[nodiscard]] base::Status validate_title_request(const TitleRequest& request);

// argv[1..] of a title run: 13 arguments, the system prompt one of them even when empty.
[[nodiscard]] std::vector<std::string> title_args(std::string_view system_prompt);

// Runs the verified agent program once and gives the title: its answer decoded as UTF-8 (invalid
// sequences as U+FFFD), Unicode white space removed at both ends. The access environment's
// variables are set for the run; its files are the caller's to remove.
[[nodiscard]] base::Result<std::string> generate_title(const framework::App& app, std::string_view system_prompt,
                                                       std::string_view prompt, const model_access::AccessEnv& access);

}  // namespace agent_cli
