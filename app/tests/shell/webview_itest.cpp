// The bridge, events, page facilities and media server in real WebKitGTK views; run inside
// scripts/desktop-env.sh.
#include <gmock/gmock.h>

#include "app.h"
#include "commands/dispatcher.h"
#include "platform/process.h"
#include "shell/media_server.h"
#include "shell_rig.h"
#include "util/log.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ShellRig;

// rig.js hands the script's return value back as JSON text, so a string arrives in its quotes.
// That is why the expectations here are raw literals such as R"("null")" for a string and plain
// "null" for no value.
TEST(Bridge, AnswersSynchronousAndAsynchronousCommandsOnTheMainThread) {
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  // The same value; the order of its keys is the message channel's.
  EXPECT_EQ(nlohmann::json::parse(rig.js(R"(return await __KIVO__.invoke("echo", {dirName: "a", n: 1.5, u: "ü"}))")),
            nlohmann::json::parse(R"({"dirName":"a","n":1.5,"u":"ü"})"));
  EXPECT_EQ(rig.js(R"(return await __KIVO__.invoke("later", {n: 2}))"), R"({"n":2})");
  EXPECT_EQ(rig.js(R"(return await __KIVO__.invoke("echo"))"), "{}");
  // The three calls are outstanding together. Promise.all lists results in the order of its
  // inputs, so this shows that each reply reached the promise that asked for it, whatever order
  // the replies came in.
  EXPECT_EQ(rig.js(R"(return await Promise.all([1,2,3].map(n => __KIVO__.invoke("later", {n}))))"),
            R"([{"n":1},{"n":2},{"n":3}])");
  for (const auto& c : rig.seen_calls()) EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.name;
}

TEST(Bridge, RejectionTextsReachThePageUnchanged) {
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  // Returning typeof beside the value pins down that the rejection is a bare string and not an
  // Error object, which a page would have to unwrap.
  auto got = rig.js(R"(try { await __KIVO__.invoke("fail"); return "resolved"; } catch (e) { return [typeof e, e]; })");
  EXPECT_EQ(got, "[\"string\"," + nlohmann::json(rig.failure).dump() + "]");
  EXPECT_EQ(rig.js(R"(try { await __KIVO__.invoke("get_Config"); } catch (e) { return e; })"),
            R"("Command get_Config not found")");
}

// Arguments deeper than the message channel carries settle at once with a text; those it
// carries reach the command as their JSON text.
TEST(Bridge, ArgumentsNestedTooDeeplyAreRejectedWithAText) {
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  // Each turn wraps the value once more, so a depth of 2 sends {a: {a: {}}}. The race against a 10
  // s timer turns a promise that never settles into the text "no answer", which fails the
  // comparison instead of hanging the script.
  auto call = [&](int depth) {
    return rig.js("let a = {}; for (let i = 0; i < " + std::to_string(depth) + R"(; ++i) a = {a};
      const call = __KIVO__.invoke("count", a).then(() => "resolved", (e) => typeof e === "string" ? e : "not a text");
      return await Promise.race([call, new Promise((r) => setTimeout(() => r("no answer"), 10000))]);)");
  };
  // No command "count" exists, so the not-found text proves that 10000 levels passed through the
  // channel as far as the lookup of the name. At 100000 levels the answer is about the arguments
  // instead.
  EXPECT_EQ(call(10000), R"("Command count not found")");
  EXPECT_THAT(call(100000), ::testing::StartsWith(R"("invalid args for command `count`: )"));
  EXPECT_EQ(rig.js(R"(return await __KIVO__.invoke("echo", [1, "ü", null]))"), R"([1,"ü",null])");
}

// A page that sends far more than any command takes (here a folder name of 100 MiB) is refused
// at once with a text, not held for half a minute, and the text does not carry the name back.
TEST(Bridge, ACallFarLongerThanAnyCommandTakesIsRefusedWithAShortText) {
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  commands::Dispatcher dispatcher(std::make_shared<AppState>(AppConfig{}), nullptr);
  rig.extra = [&](std::string_view name, std::string_view args, commands::Responder respond) {
    return dispatcher.invoke_handler(name, args, std::move(respond));
  };
  auto got = rig.js(R"(
    const name = "x".repeat(100 * 1024 * 1024);
    try { await __KIVO__.invoke("get_recording", {dirName: name}); return "resolved"; } catch (e) { return e; })");
  EXPECT_EQ(got, R"("invalid args for command `get_recording`: the arguments are longer than the 2097152 bytes a )"
                 R"(call may send")");
  // Just beyond the limit, the dispatcher counts the bytes itself: here two to each character.
  auto counted = rig.js(R"(
    try { await __KIVO__.invoke("get_recording", {dirName: "é".repeat(1024 * 1024)}); return "resolved"; }
    catch (e) { return e; })");
  // The worked size: 1024 * 1024 characters of two UTF-8 bytes make 2097152 bytes, exactly the
  // limit, and the 14 bytes of {"dirName":""} around them take the call over it. Counted in
  // characters it would be only about half the limit and would pass. The same text is expected as
  // for the huge call, so a page sees one answer wherever the check happens.
  EXPECT_EQ(counted, got);
}

TEST(Bridge, DeliversEventsToEveryWindowOrToOneLabel) {
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  ASSERT_EQ(rig.js(R"(await __KIVO__.createWindow("recording-bar", {url: "recording-bar.html"}); return 1)"), "1");
  ASSERT_TRUE(rig.loaded("recording-bar"));
  auto app = rig.shell->app_handle();
  // The first event is emitted from a second thread, as a background task would do. Joining before
  // the next emit fixes the order of the two pings, which the list expected from the bar depends
  // on.
  std::thread([app] { app->emit("ping", json::Ordered{{"n", 1}}); }).join();
  app->emit_to("recording-bar", "ping", json::Ordered{{"n", 2}});
  ASSERT_EQ(rig.js(R"(await __KIVO__.emitTo("recording-bar", "recording-state-update", {is_paused: true}); return 1)"),
            "1");
  auto heard = [&](std::string_view label) { return rig.js("return window.heard", label); };
  // The state update was sent last, so once the bar has heard it the earlier pings should be in
  // its list too. Comparing sooner could catch a list that is still growing.
  ASSERT_TRUE(
      testing::pump_until([&] { return heard("recording-bar").find("recording-state-update") != std::string::npos; }));
  EXPECT_EQ(heard("main"), R"([["ping",{"n":1}]])");
  EXPECT_EQ(heard("recording-bar"),
            R"([["ping",{"n":1}],["ping",{"n":2}],["recording-state-update",{"is_paused":true}]])");
  EXPECT_EQ(rig.js(R"(try { await __KIVO__.emit("bad name!", 1); } catch (e) { return e; })"),
            R"("Event name refused: bad name!")");
}

TEST(Bridge, APageOfAnotherOriginInOurViewGetsNoAnswer) {
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  WebKitWebView* view = rig.view();
  // The test loads the foreign page itself; the views' own policy would never let it in.
  guint policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  // Matching on the signal id alone finds the handler connected to decide-policy on this view.
  // Zero would mean there is none, and then the block below would have nothing to act on.
  gulong ours = g_signal_handler_find(view, G_SIGNAL_MATCH_ID, policy, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(ours, 0u);
  g_signal_handler_block(view, ours);
  // The last argument is the base address, which gives the supplied HTML its origin without
  // fetching anything, so the host name need not resolve.
  webkit_web_view_load_html(view, "<!doctype html><title>Elsewhere</title>", "https://elsewhere.test/");
  ASSERT_TRUE(testing::pump_until(
      [&] {
        return !webkit_web_view_is_loading(view) &&
               std::string(webkit_web_view_get_uri(view)) == "https://elsewhere.test/";
      },
      5s))
      << webkit_web_view_get_uri(view);
  // The policy is put back as soon as the foreign page is in place, so the checks that follow run
  // with the view's own handlers active.
  g_signal_handler_unblock(view, ours);
  EXPECT_EQ(rig.js("return typeof window.__KIVO__"), R"("undefined")");
  auto calls_before = rig.seen_calls().size();
  // With __KIVO__ absent, the page posts to the message handler directly, using the shape of an
  // ordinary echo call. Only the page's origin is then left as a reason to refuse it.
  auto got = rig.js(R"(
    const sent = window.webkit.messageHandlers.kivo.postMessage({kind: "invoke", cmd: "echo", args: {x: 1}})
      .then((r) => "resolved " + JSON.stringify(r), () => "rejected");
    return await Promise.race([sent, new Promise((r) => setTimeout(() => r("no answer"), 300))]);)");
  // The message is dropped unread: no command runs and nothing comes back (WebKit settles the
  // dropped reply with undefined).
  EXPECT_THAT(got, ::testing::AnyOf(R"("resolved undefined")", R"("rejected")", R"("no answer")"));
  // This count is the decisive check. The outcomes accepted above differ in how the promise ends,
  // but an echo that ran would have added one call here.
  EXPECT_EQ(rig.seen_calls().size(), calls_before);
}

// A press and release of the first button at the element's centre, delivered to the view as
// the display's own input: WebKit takes it for the user's gesture.
void user_click(ShellRig& rig, const std::string& id) {
  // The centre is computed in the page's viewport and used unchanged as a position in the view's
  // window. An element at x 10, y 20, 40 wide and 20 high is clicked at (30, 30). Dumping the id
  // as JSON makes it a quoted script literal.
  auto at = nlohmann::json::parse(rig.js("const r = document.getElementById(" + nlohmann::json(id).dump() +
                                         ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]"));
  GtkWidget* widget = GTK_WIDGET(rig.view());
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  // The motion comes first so that WebKit has the pointer over the element before the button goes
  // down.
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      // gdk_event_free drops a reference to the event's window, so the event must own one; without
      // this the view's window would lose a reference with every event.
      e->motion.window = GDK_WINDOW(g_object_ref(window));
      e->motion.x = at[0].get<double>();
      e->motion.y = at[1].get<double>();
    } else {
      e->button.window = GDK_WINDOW(g_object_ref(window));
      e->button.x = at[0].get<double>();
      e->button.y = at[1].get<double>();
      e->button.button = 1;
      // GDK's state field describes the buttons as they were just before the event: none for the
      // press, the first button held for the release.
      e->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    }
    gdk_event_set_device(e, pointer);
    gtk_main_do_event(e);
    gdk_event_free(e);
    // The page runs in another process, so the loop is run for a moment to let it handle this
    // event before the next one is made.
    testing::pump_for(50ms);
  }
}

TEST(Navigation, AUsersClickOnALinkLeavesForTheDefaultHandlerAndTheViewStays) {
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  for (const char* id : {"web", "blank", "mail", "file"}) user_click(rig, id);
  ASSERT_TRUE(testing::pump_until([&] { return rig.launcher->seen().size() >= 3; }, 5s))
      << ::testing::PrintToString(rig.launcher->seen());
  // Four links were clicked but three addresses are expected. The wait above ends at the third,
  // and this extra time gives the file link a chance to show up wrongly before the list is
  // compared.
  testing::pump_for(200ms);
  EXPECT_EQ(rig.launcher->seen(), (std::vector<std::string>{"https://example.com/x", "https://example.com/new",
                                                            "mailto:someone@example.com"}));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(rig.view())), "kivo://app/index.html");
  EXPECT_EQ(rig.js(R"(try { await __KIVO__.openUrl("file:///etc/passwd"); return "opened"; } catch (e) { return e; })"),
            R"("Not opened: only http, https, mailto and tel addresses")");
  EXPECT_EQ(rig.js(R"(await __KIVO__.openUrl("https://example.com/o"); return 1)"), "1");
  EXPECT_EQ(rig.launcher->seen().back(), "https://example.com/o");
}

// Without the user's click nothing leaves: the page's own script cannot send the user to the web.
// The attempts run on the page's own timers, well after the test's call into the page (WebKit
// counts a script run by the program as a user gesture and hands it on to timers of up to 1 s).
TEST(Navigation, APageCannotSendTheUserOutsideWithoutAClick) {
  log::Capture logs;
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  const std::vector<std::pair<std::string, std::string>> attempts = {
      {"location.href", R"(location.href = "https://example.com/href")"},
      {"location.replace", R"(location.replace("https://example.com/replace"))"},
      {"a script's click", R"(document.getElementById("web").click())"},
      {"a script's click on a new-window link", R"(document.getElementById("blank").click())"},
      {"a form", R"(const f = document.createElement("form"); f.action = "https://example.com/form";
                    f.method = "get"; document.body.appendChild(f); f.submit())"},
      {"a frame", R"(const i = document.createElement("iframe"); i.src = "http://example.com/frame";
                     document.body.appendChild(i))"},
      {"a telephone address", R"(location.href = "tel:+4912345")"},
      {"a new window", R"(window.open("https://example.com/open"))"},
  };
  for (const auto& [what, script] : attempts) {
    // The script only sets a timer and returns, so the call into the page is over long before the
    // attempt runs. The 2 s of pumping cover the 1.5 s delay and leave half a second for a
    // navigation to be decided.
    rig.js("setTimeout(() => { " + script + "; }, 1500); return 1");
    testing::pump_for(2s);
    EXPECT_EQ(rig.launcher->seen(), std::vector<std::string>{}) << what;
    EXPECT_EQ(std::string(webkit_web_view_get_uri(rig.view())), "kivo://app/index.html") << what;
  }
  EXPECT_EQ(rig.js("return typeof window.__KIVO__"), R"("object")");
  // The attempts cover three origins: https from most of them, http from the frame and tel from
  // the telephone address. A refusal must be logged for each.
  for (const char* origin : {"https://example.com", "http://example.com", "tel:"}) {
    EXPECT_TRUE(logs.contains(log::Level::warn, "kivo_lib", std::string("A navigation to ") + origin + " was refused"))
        << origin;
  }
  EXPECT_FALSE(logs.contains(log::Level::warn, "kivo_lib", "/href")) << "only the origin is logged";
}

TEST(PageScheme, ServesTheTableByTheLookupRule) {
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  webkit_web_view_load_uri(rig.view(), "kivo://app/settings/general");
  // The address is compared as well as the loading flag, so the wait cannot end on the index page
  // that the view showed before.
  ASSERT_TRUE(testing::pump_until([&] {
    return !webkit_web_view_is_loading(rig.view()) &&
           std::string(webkit_web_view_get_uri(rig.view())) == "kivo://app/settings/general";
  }));
  EXPECT_EQ(rig.js("return document.title"), R"("Test page")");
  EXPECT_EQ(rig.js("return __KIVO__.label + ' ' + __KIVO__.version"), R"("main 0.1.16")");
}

TEST(Windows, PagesMayCreateOnlyTheRecordingBarOnItsPage) {
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  auto attempt = [&](const std::string& label, const std::string& url) {
    return rig.js("try { await __KIVO__.createWindow(" + nlohmann::json(label).dump() +
                  ", {url: " + nlohmann::json(url).dump() + "}); return 'made'; } catch (e) { return e; }");
  };
  EXPECT_EQ(attempt("settings", "index.html"), R"("Only the window recording-bar can be created")");
  EXPECT_EQ(attempt("recording-bar", "https://example.com/"), R"("The recording bar shows recording-bar.html only")");
  // Neither refused attempt may leave a window behind. This has to come before the successful
  // creation, which makes the name taken.
  EXPECT_EQ(rig.js(R"(return await __KIVO__.getWindow("recording-bar"))"), "null");
  EXPECT_EQ(attempt("recording-bar", "recording-bar.html"), R"("made")");
  // From here the GTK window itself is examined, since the page's answer "made" says nothing about
  // its decorations, title or taskbar hint.
  GtkWindow* bar = rig.shell->window("recording-bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(gtk_window_get_decorated(bar));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(bar));
  EXPECT_STREQ(gtk_window_get_title(bar), "Kivo Recording");
  EXPECT_EQ(attempt("recording-bar", "recording-bar.html"), R"("a window labelled recording-bar already exists")");
  ASSERT_TRUE(rig.loaded("recording-bar"));
  EXPECT_EQ(rig.js(R"(const w = await __KIVO__.getWindow("recording-bar"); await w.setSize(300, 80); return w.label)"),
            R"("recording-bar")");
  EXPECT_EQ(rig.js(R"(try { await __KIVO__.window("main").destroy(); } catch (e) { return e; })"),
            R"("The main window stays for the whole run")");
  EXPECT_EQ(rig.js(R"(await __KIVO__.window("recording-bar").destroy(); return 1)"), "1");
  EXPECT_EQ(rig.shell->window("recording-bar"), nullptr);
  EXPECT_NE(rig.shell->window("main"), nullptr);
}

TEST(Storage, LocalStorageOutlivesTheShell) {
  kivo::testing::TempDir data;
  {
    ShellRig rig(data / "webview");
    ASSERT_TRUE(rig.loaded());
    EXPECT_EQ(rig.js(R"(localStorage.setItem("kivo-calendar-collapsed", "true"); return 1)"), "1");
    // Local storage is written to disk some time after setItem returns. Pumping gives it that time
    // before the closing brace ends the first shell and the second one opens the same folder.
    testing::pump_for(1500ms);
  }
  ShellRig again(data / "webview");
  ASSERT_TRUE(again.loaded());
  EXPECT_EQ(again.js(R"(return localStorage.getItem("kivo-calendar-collapsed"))"), R"("true")");
}

// Each test gets a three second tone, encoded by ffmpeg inside the storage folder of the state
// handed to the shell. play() then drives a real audio element through loading, seeking and
// playing, so the media server has to answer what WebKit asks for at each stage.
class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "recordings" / "call");
    auto made = platform::run_collect(
        {"ffmpeg",
         {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "aac", "-y", file.string()},
         std::nullopt},
        60s, false);
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_data : made.error().to_string());
    AppConfig config;
    config.storage_dir = root;
    rig.shell->manage_state(std::make_shared<AppState>(config));
    ASSERT_TRUE(rig.loaded());
  }
  // Every once() also listens for the element's error event, so a failure at any stage ends the
  // script with "error" and the media error code. The duration is rounded to a tenth because AAC
  // adds padding: 3.02 becomes 3. The position of at least 2 after a timeupdate shows that
  // playback went on from the seek.
  std::string play(const fs::path& f) {
    return rig.js("const path = " + nlohmann::json(f.string()).dump() + ";" + R"(
      const a = new Audio(__KIVO__.convertFileSrc(path));
      const once = (name) => new Promise((res, rej) => {
        a.addEventListener(name, res, {once: true});
        a.addEventListener("error", () => rej("error " + (a.error && a.error.code)), {once: true});
      });
      try {
        await once("loadedmetadata");
        const duration = a.duration;
        a.currentTime = 2;
        await once("seeked");
        a.volume = 0.01;
        await a.play();
        await once("timeupdate");
        a.pause();
        return {duration: Math.round(duration * 10) / 10, at: a.currentTime >= 2};
      } catch (e) { return String(e); })");
  }
  // The order of these members matters: they are initialised as declared, and root is built from
  // the rig's temporary folder and file from root.
  ShellRig rig;
  fs::path root = rig.tmp / "Kivo";
  fs::path file = root / "recordings" / "call" / "audio.m4a";
};

TEST_F(Media, AnAudioElementPlaysAndSeeksARecording) {
  EXPECT_EQ(play(file), R"({"duration":3,"at":true})");
  // The copy has the same bytes as the recording that just played, so the error can only come from
  // its place outside the storage folder.
  fs::copy_file(file, rig.tmp / "outside.m4a");
  EXPECT_THAT(play(rig.tmp / "outside.m4a"), HasSubstr("error"));
}

TEST_F(Media, TheAddressOfTheMainPageIsTheServersOwn) {
  auto base = rig.js("return __KIVO__.convertFileSrc('/a b/ü.m4a')");
  // The slashes stay, the space becomes %20 and ü becomes its two UTF-8 bytes, %C3%BC. dump() adds
  // the quotes that rig.js returns around a string.
  EXPECT_EQ(base, nlohmann::json(rig.shell->media_server()->base_url() + "/a%20b/%C3%BC.m4a").dump());
}

TEST(Notifications, APageNotificationReachesTheNotificationService) {
  platform::SpawnOptions opts;
  opts.pipe_stdout = true;
  opts.tie_to_helper_job = false;
  auto monitor = platform::spawn(
      {"dbus-monitor", {"--session", "interface='org.freedesktop.Notifications',member='Notify'"}, std::nullopt}, opts);
  ASSERT_TRUE(monitor);
  std::mutex m;
  std::string seen;
  // read_line blocks, while the main thread must keep running the GTK loop for the page, so the
  // monitor's output is gathered on a thread of its own. The mutex guards the text they share, and
  // text() hands out a copy.
  std::thread reader([&] {
    for (;;) {
      auto line = monitor->stdout_pipe().read_line();
      // The thread ends both when reading fails and when the output has come to its end.
      if (!line || !*line) return;
      std::lock_guard g(m);
      seen += **line + "\n";
    }
  });
  auto text = [&] {
    std::lock_guard g(m);
    return seen;
  };
  // The bus sends NameAcquired to a new connection, so seeing it printed shows that the monitor is
  // connected and reading. A notification sent before that could be missed.
  ASSERT_TRUE(testing::pump_until([&] { return text().find("NameAcquired") != std::string::npos; }, 10s));
  {
    ShellRig rig;
    ASSERT_TRUE(rig.loaded());
    EXPECT_EQ(
        rig.js(R"(await __KIVO__.notification.send({title: "Meeting detected", body: "Zoom is running"}); return 1)"),
        "1");
    EXPECT_TRUE(testing::pump_until([&] { return text().find("Zoom is running") != std::string::npos; }, 10s))
        << text();
    // No second wait is needed: in a Notify call the title stands before the body, and the body
    // has already been seen.
    EXPECT_THAT(text(), HasSubstr("Meeting detected"));
  }
  // Killing the monitor closes its end of the pipe, which ends the reader's blocking read. Joining
  // before the kill would wait for ever.
  monitor->kill();
  monitor->wait();
  reader.join();
}

}  // namespace
}  // namespace kivo::shell
