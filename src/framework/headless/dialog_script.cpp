/*
 * Feeds scripted answers to dialogs from an environment variable. The first call parses the
 * variable into a queue, each call takes one entry from the front, and scripted_answer() turns an
 * entry into the dialog service's form.
 */
#include "framework/headless/dialog_script.h"

#include <cstdlib>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace framework::headless {

nlohmann::json next_dialog_answer() {
  // Per process: the script is the process environment, feeding the one dialog service installed per process.
  static std::mutex mutex;
  // Initialised once, even with concurrent first callers; later changes to the variable have no
  // effect.
  static std::deque<nlohmann::json> answers = [] {
    std::deque<nlohmann::json> out;
    const char* text = std::getenv("AMBREL_HEADLESS_DIALOGS");
    if (!text || !*text) return out;
    // With exceptions off, bad JSON gives a discarded value, which fails the array test below.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (!v.is_array()) {
      base::log("headless", "AMBREL_HEADLESS_DIALOGS is not a JSON array; dialogs are cancelled");
      return out;
    }
    for (auto& e : v) out.push_back(e);
    return out;
  }();
  std::lock_guard lock(mutex);
  if (answers.empty()) return nullptr;
  auto v = std::move(answers.front());
  answers.pop_front();
  return v;
}

platform::dialogs::ScriptedAnswer scripted_answer(const nlohmann::json& v) {
  platform::dialogs::ScriptedAnswer a;
  if (v.is_string()) {
    a.kind = platform::dialogs::ScriptedAnswer::Kind::Text;
    a.text = v.get<std::string>();
  } else if (v.is_boolean()) {
    a.kind = platform::dialogs::ScriptedAnswer::Kind::Flag;
    a.flag = v.get<bool>();
  } else if (v.is_array() && !v.empty()) {
    for (const auto& e : v) {
      // One entry that is no string voids the whole list: ["/a", 1] gives a default answer, not a
      // list of one.
      if (!e.is_string()) return {};
      a.texts.push_back(e.get<std::string>());
    }
    a.kind = platform::dialogs::ScriptedAnswer::Kind::Texts;
  }
  return a;
}

platform::dialogs::ScriptedAnswer next_scripted_answer() { return scripted_answer(next_dialog_answer()); }

}  // namespace framework::headless
