// The update-check and test-notification commands, with the update check scripted.
#include "commands/updates.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app.h"
#include "commands/call.h"
#include "commands/services.h"
#include "support/fake_app_handle.h"

namespace kivo::commands {
namespace {

// Takes the place of the real update check. It notes the force flag before doing anything else, so
// a call that throws is counted too, then throws or hands back the scripted answer.
struct ScriptedCheck final : UpdateCheck {
  std::vector<bool> calls;  // the force flag of each
  // Starts as a success holding an empty optional, which means no update; a failed check is the
  // unexpected string instead.
  std::expected<std::optional<json::Ordered>, std::string> answer = std::optional<json::Ordered>{};
  bool fault = false;
  std::expected<std::optional<json::Ordered>, std::string> check_for_update(bool force) override {
    calls.push_back(force);
    if (fault) throw std::runtime_error("the check's thread failed");
    return answer;
  }
};

// Keys go in the order the expected reply text lists them, because that text is compared as a
// whole; the two nulls must show in it, not be dropped.
json::Ordered release() {
  json::Ordered o = json::Ordered::object();
  o["current"] = "0.1.16";
  o["latest"] = "0.1.17";
  o["notes"] = nullptr;
  o["download_url"] = "https://example.invalid/kivo-0.1.17.tar.gz";
  o["released_at"] = nullptr;
  return o;
}

class UpdateCommands : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, so both pointers exist by now.
  UpdateCommands() { state->update_check = check; }
  // Copies, edits and replaces the whole settings, so the other keys keep their values. Tests that
  // skip this call rely on the default, which is on.
  void enable(bool on) {
    AppConfig c = state->settings.copy();
    c.update_check_enabled = on;
    state->settings.replace(c);
  }
  std::shared_ptr<AppState> state = std::make_shared<AppState>(AppConfig{});
  std::shared_ptr<ScriptedCheck> check = std::make_shared<ScriptedCheck>();
  std::shared_ptr<kivo::testing::FakeAppHandle> handle = std::make_shared<kivo::testing::FakeAppHandle>();
};

TEST_F(UpdateCommands, SwitchedOffAnswersNullWithoutACheckEvenWhenForced) {
  enable(false);
  for (auto force : {std::optional<bool>{}, std::optional<bool>(false), std::optional<bool>(true)}) {
    auto r = check_for_updates(state, force);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt);
  }
  EXPECT_TRUE(check->calls.empty());
  // With the setting on, a missing check is an error; success here shows that the setting is
  // looked at first.
  state->update_check.reset();
  EXPECT_TRUE(check_for_updates(state, true)) << "no check is needed to know it is off";
}

TEST_F(UpdateCommands, SwitchedOnHandsTheForceFlagToTheCheckAndPassesItsAnswerOn) {
  check->answer = std::optional<json::Ordered>(release());
  Dispatcher d(state, handle);
  EXPECT_EQ(testing::resolved(testing::call(d, "check_for_updates", R"({"force":true})")),
            R"({"current":"0.1.16","latest":"0.1.17","notes":null,)"
            R"("download_url":"https://example.invalid/kivo-0.1.17.tar.gz","released_at":null})");
  check->answer = std::optional<json::Ordered>{};
  EXPECT_EQ(testing::resolved(testing::call(d, "check_for_updates", R"({"force":null})")), "null");
  EXPECT_EQ(testing::resolved(testing::call(d, "check_for_updates")), "null");
  // A null force and an absent one both reach the check as false.
  EXPECT_EQ(check->calls, (std::vector<bool>{true, false, false}));

  check->answer = std::unexpected(std::string("manifest HTTP 500 Internal Server Error"));
  EXPECT_EQ(testing::rejection(testing::call(d, "check_for_updates")), "manifest HTTP 500 Internal Server Error");
  EXPECT_NE(testing::rejection(testing::call(d, "check_for_updates", R"({"force":"yes"})")).find("force"),
            std::string::npos);
  // The three calls above and the HTTP 500 one make four; the wrongly typed force was refused
  // before the check ran.
  EXPECT_EQ(check->calls.size(), 4u);
}

TEST_F(UpdateCommands, AFaultInsideTheCheckOrNoCheckAtAllIsAnErrorNotNoUpdate) {
  check->fault = true;
  // The exception does not escape the command: its text comes back as an error after a fixed
  // prefix.
  EXPECT_EQ(check_for_updates(state, true).error(), "update check join: the check's thread failed");
  state->update_check.reset();
  EXPECT_EQ(check_for_updates(state, false).error(), kNoUpdateCheckText);
}

TEST_F(UpdateCommands, TheTestNotificationHasItsTextsAndReportsAFailure) {
  enable(false);  // no setting matters
  ASSERT_TRUE(test_notification(handle));
  ASSERT_EQ(handle->notifications().size(), 1u);
  EXPECT_EQ(handle->notifications()[0].title, "Kivo Test");
  EXPECT_EQ(handle->notifications()[0].body, "If you can see this, notifications are working!");
  handle->fail_notify_with("the service is gone");
  EXPECT_EQ(test_notification(handle).error(), "Notification failed: the service is gone");
}

}  // namespace
}  // namespace kivo::commands
