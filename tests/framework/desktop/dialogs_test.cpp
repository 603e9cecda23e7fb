// Scripted dialog answers, as the headless program and scripted desktop runs give them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "framework/headless/dialog_script.h"
#include "platform/dialogs/dialogs.h"

namespace platform::dialogs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Scripted dialogs answer before the call returns; this takes that answer as the call's value.
class Answered {
 public:
  // Takes shared ownership, so the service lives as long as the wrapper that script() returns.
  explicit Answered(std::shared_ptr<DialogService> s) : service_(std::move(s)) {}
  base::Result<std::vector<std::string>> open_files(const OpenRequest& r) {
    return now<base::Result<std::vector<std::string>>>([&](auto reply) { service_->open_files(r, reply); });
  }
  base::Result<std::optional<std::string>> save_file(const SaveRequest& r) {
    return now<base::Result<std::optional<std::string>>>([&](auto reply) { service_->save_file(r, reply); });
  }

 private:
  // Turns a callback-style call into a return value: `call` starts the dialog with a Reply that
  // stores its value in `got`, which is read as soon as the call returns.
  template <class T, class Call>
  static T now(Call call) {
    std::optional<T> got;
    // The reply writes to a local of this function, so it must run before now() returns.
    call(Reply<T>([&](T value) { got.emplace(std::move(value)); }));
    if (!got) ADD_FAILURE() << "the scripted dialog did not answer at once";
    return got ? std::move(*got) : T{};
  }
  std::shared_ptr<DialogService> service_;
};

// Queues the answers in order, one per dialog call whatever its kind. The callback shares
// ownership of the queue, which therefore outlives this function.
std::unique_ptr<Answered> script(std::deque<nlohmann::json> answers) {
  auto queue = std::make_shared<std::deque<nlohmann::json>>(std::move(answers));
  return std::make_unique<Answered>(scripted_dialogs([queue] {
    // An exhausted script gives a default answer, which the open dialog treats as a cancel.
    if (queue->empty()) return ScriptedAnswer{};
    auto v = std::move(queue->front());
    queue->pop_front();
    return framework::headless::scripted_answer(v);
  }));
}

TEST(ScriptedDialogsTest, OpenTakesATextOrAList) {
  // Four answers serve five calls, so the last call meets the empty queue.
  auto dialogs = script({"/h/a.txt", nlohmann::json::array({"/h/a", "/h/b"}), nullptr, true});
  OpenRequest many;
  many.multiple = true;
  EXPECT_THAT(*dialogs->open_files({}), ElementsAre("/h/a.txt"));
  EXPECT_THAT(*dialogs->open_files(many), ElementsAre("/h/a", "/h/b"));
  EXPECT_THAT(*dialogs->open_files(many), IsEmpty());  // null cancels
  EXPECT_THAT(*dialogs->open_files(many), IsEmpty());  // a flag is no path
  EXPECT_THAT(*dialogs->open_files(many), IsEmpty());  // none left
}

TEST(ScriptedDialogsTest, SeveralPathsForASingleChoiceAreAnError) {
  auto dialogs = script({nlohmann::json::array({"/a", "/b"}), nlohmann::json::array({"/only"})});
  auto got = dialogs->open_files({});
  ASSERT_FALSE(got);
  // The refused answer is used up all the same: the next call gets the one-element list, which a
  // single choice accepts.
  EXPECT_EQ(got.error(), "the scripted answer names 2 paths for a dialog that takes one");
  EXPECT_THAT(*dialogs->open_files({}), ElementsAre("/only"));
}

TEST(ScriptedDialogsTest, SaveTakesATextOnly) {
  auto dialogs = script({"/h/out.xlsx", nlohmann::json::array({"/h/x"}), nullptr});
  SaveRequest request;
  request.suggested_name = "Tabelle.xlsx";
  request.filters = {{"XLSX", {"*.xlsx"}}};
  EXPECT_EQ(*dialogs->save_file(request), "/h/out.xlsx");
  // Even a list of one path cancels a save, though open_files takes it.
  EXPECT_EQ(*dialogs->save_file(request), std::nullopt);
  EXPECT_EQ(*dialogs->save_file(request), std::nullopt);
}

TEST(ScriptedAnswerTest, MixedListsAndOtherValuesCancel) {
  using Kind = ScriptedAnswer::Kind;
  // One element that is no text voids the whole list; "/a" is not kept.
  EXPECT_EQ(framework::headless::scripted_answer(nlohmann::json::array({"/a", 1})).kind, Kind::Nothing);
  EXPECT_EQ(framework::headless::scripted_answer(nlohmann::json::array()).kind, Kind::Nothing);
  EXPECT_EQ(framework::headless::scripted_answer(nlohmann::json::object()).kind, Kind::Nothing);
  EXPECT_EQ(framework::headless::scripted_answer(false).kind, Kind::Flag);
}

}  // namespace
}  // namespace platform::dialogs
