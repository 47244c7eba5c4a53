// The real GTK choosers and clipboard on a private X display: a request
// thread opens a chooser while the main thread runs the GTK loop, and
// xdotool answers it as a user would (Ctrl+L, a path, Return; Escape); the
// answer then passes the choosers' checks. A file manager's copied files are
// read back from the clipboard, put there by xclip. The window's chooser for
// the page answers with linked, portable paths.
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/gtk_file_choosers.hpp"
#include "desktop/native_clipboard.hpp"
#include "desktop/native_media_handoff_session.hpp"
#include "desktop/native_window_picker.hpp"
#include "desktop/page_contract.hpp"
#include "desktop/web_view_guards.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/interface_contracts.hpp"
#include "support/test_support.hpp"

namespace tessary::desktop::gtk_pickers_test {

namespace fs = std::filesystem;
using core::Json;
using test::Outcome;
using test::TempDir;

// Runs `step` on a worker thread while this thread runs the GTK loop.
template <class Result>
Result with_gtk_loop(std::function<Result()> step) {
  std::packaged_task<Result()> task([&] {
    struct Quit {
      ~Quit() {
        g_idle_add(
            [](gpointer) -> gboolean {
              gtk_main_quit();
              return G_SOURCE_REMOVE;
            },
            nullptr);
      }
    } quit;
    return step();
  });
  auto result = task.get_future();
  std::thread worker(std::move(task));
  gtk_main();
  worker.join();
  return result.get();
}

// A shell command (xdotool, xclip) bounded by 60 s; its exit status.
int run(const std::string& command) {
  const int status = std::system(("timeout 60 " + command).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The thread answering one dialog, joined when it goes: it ends once its
// dialog has gone, so no key it sends reaches a dialog opened after it.
struct DialogAnswer {
  std::thread thread;
  ~DialogAnswer() {
    if (thread.joinable()) thread.join();
  }
};

// Waits for the dialog titled `title`, focuses it and sends the keys.
[[nodiscard]] DialogAnswer answer_dialog(const std::string& title, const std::string& keys) {
  return DialogAnswer{std::thread([title, keys] {
    // On a busy machine keys can arrive before the dialog takes them: they
    // are sent again while this same dialog is still there, seconds apart.
    const std::string name = quoted("^" + title + "$");
    run("sh -c " +
        quoted("w=$(xdotool search --sync --name " + name +
               " | head -1); for attempt in 1 2 3 4 5 6 7 8; do xdotool windowfocus --sync $w && sleep 0.3 && " + keys +
               "; sleep 3; xdotool search --name " + name + " | grep -qx \"$w\" || exit 0; done"));
  })};
}

std::string type_path(const fs::path& path) {
  return "xdotool key ctrl+l && sleep 0.2 && xdotool key ctrl+a && xdotool type --delay 10 " + quoted(path.string()) +
         " && sleep 0.2 && xdotool key Return";
}

class GtkPickersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
  TempDir dir;
  GtkNativeDesktop desktop;
};

TEST_F(GtkPickersTest, TheChooserAnswersWhatTheUserTyped) {
  test::spit(dir / "a.PNG", "x");
  const DialogAnswer answering = answer_dialog("Choose a source image to link", type_path(dir / "a.PNG"));
  const auto chosen = with_gtk_loop<std::vector<fs::path>>([&] { return desktop.choose_images(false); });
  EXPECT_EQ(chosen, (std::vector<fs::path>{dir / "a.PNG"}));
}

TEST_F(GtkPickersTest, EscapeCancelsAndALinkIsRefused) {
  {
    const DialogAnswer answering = answer_dialog("Choose a source video to link", "xdotool key Escape");
    EXPECT_EQ(with_gtk_loop<Outcome>([&] { return test::outcome_of([&] { desktop.choose_video(); }); }),
              (Outcome{"PickerCancelled", "Selection cancelled"}));
  }

  test::spit(dir / "clip.mp4", "x");
  fs::create_symlink(dir / "clip.mp4", dir / "link.mp4");
  const DialogAnswer answering = answer_dialog("Choose a source video to link", type_path(dir / "link.mp4"));
  EXPECT_EQ(with_gtk_loop<Outcome>([&] { return test::outcome_of([&] { desktop.choose_video(); }); }),
            (Outcome{"ValueError", "Linked sources cannot be symbolic links or junctions"}));
}

// A stop closes the choosers and Save dialogs open then, each as its user's
// Cancel would: the request thread waiting for it is told so.
TEST_F(GtkPickersTest, OpenChoosersAreClosedAsCancelled) {
  const auto cancel_once_shown = [](const std::string& title) {
    std::thread([title] {
      run("xdotool search --sync --name " + quoted("^" + title + "$") + " > /dev/null");
      g_idle_add(
          [](gpointer) -> gboolean {
            cancel_open_file_dialogs();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }).detach();
  };
  cancel_once_shown("Choose a source video to link");
  EXPECT_EQ(with_gtk_loop<Outcome>([&] { return test::outcome_of([&] { desktop.choose_video(); }); }),
            (Outcome{"PickerCancelled", "Selection cancelled"}));
  cancel_once_shown("Export Kiv Project");
  EXPECT_EQ(with_gtk_loop<Outcome>([&] { return test::outcome_of([&] { desktop.choose_export_file("x"); }); }),
            (Outcome{"PickerCancelled", "Export cancelled"}));
}

// Once the chooser titled `title` is shown, runs `step` on it on the GTK
// thread and returns what it returns.
template <class Result>
Result with_shown_chooser(const std::string& title, std::function<Result(GtkFileChooser*)> step) {
  run("xdotool search --sync --name " + quoted("^" + title + "$") + " > /dev/null");
  struct Call {
    std::string title;
    std::function<Result(GtkFileChooser*)> step;
    std::promise<Result> done;
  } call{title, std::move(step), {}};
  auto answer = call.done.get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        GList* windows = gtk_window_list_toplevels();
        GtkFileChooser* chooser = nullptr;
        for (GList* item = windows; item != nullptr; item = item->next) {
          const char* shown = gtk_window_get_title(GTK_WINDOW(item->data));
          if (GTK_IS_FILE_CHOOSER(item->data) && shown != nullptr && call->title == shown) {
            chooser = GTK_FILE_CHOOSER(item->data);
          }
        }
        g_list_free(windows);
        if (chooser == nullptr) return G_SOURCE_CONTINUE;
        call->done.set_value(call->step(chooser));
        return G_SOURCE_REMOVE;
      },
      &call);
  return answer.get();
}

TEST_F(GtkPickersTest, TheSaveDialogProposesTheNameAndChecksTheAnswer) {
  fs::create_directory(dir / "exports");
  // The answer is put in the name field directly, not typed: on a loaded
  // machine synthesised keystrokes can reach the field's completion out of
  // order. The user's own key ends the dialog.
  std::string proposed;
  std::thread answering([&] {
    proposed = with_shown_chooser<std::string>("Export Kiv Project", [&](GtkFileChooser* chooser) {
      gchar* name = gtk_file_chooser_get_current_name(chooser);
      const std::string shown = name == nullptr ? "" : name;
      g_free(name);
      gtk_file_chooser_set_current_folder(chooser, (dir / "exports").c_str());
      gtk_file_chooser_set_current_name(chooser, "Out.KIV");
      return shown;
    });
    const DialogAnswer pressing = answer_dialog("Export Kiv Project", "xdotool key Return");
  });
  EXPECT_EQ(with_gtk_loop<fs::path>([&] { return desktop.choose_export_file("Q3/Review"); }),
            dir / "exports" / "Out.KIV");
  answering.join();
  EXPECT_EQ(proposed, "Q3_Review.kiv");
}

TEST_F(GtkPickersTest, TheWindowChooserAnswersLinkedPortablePaths) {
  test::spit(dir / "b.webp", "x");
  sources::SourceTrustStore trust(dir / "linked-sources.json");
  NativeWindowPicker picker(trust);
  EXPECT_EQ(picker.state(), (Json{{"available", true}, {"platform", "linux"}, {"presentation", "window-dialog"}}));
  EXPECT_EQ(test::outcome_of([&] { picker.choose_images(); }),
            (Outcome{"RuntimeError", "Kiv's native window is not ready for a file chooser"}));

  struct Window final : PickerWindow {
    GtkWidget* widget = nullptr;
    void* native_handle() const override { return widget; }
  } window;
  window.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window.widget), "Kiv");
  gtk_widget_show(window.widget);
  picker.attach(&window);
  const DialogAnswer answering = answer_dialog("Choose source images to link", type_path(dir / "b.webp"));
  const Json answer = with_gtk_loop<Json>([&] { return picker.choose_images(); });
  EXPECT_EQ(
      answer,
      (Json{{"cancelled", false},
            {"images",
             {{{"path", sources::portable_path(dir / "b.webp")}, {"name", "b.webp"}, {"source_kind", "linked"}}}}}));
  gtk_widget_destroy(window.widget);
}

// Puts `file` on the clipboard as `target` with xclip, and waits (60 s at
// most) until the clipboard's owner offers that target: xclip returns before
// the process it leaves behind has taken the clipboard, and a read in
// between gets the previous owner's content, or none.
bool copy_to_clipboard(const std::string& target, const fs::path& file) {
  if (run("xclip -selection clipboard -t " + target + " -i " + quoted(file.string())) != 0) return false;
  const std::string offered =
      "xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -qxF " + quoted(target) + " 2>/dev/null";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (run("sh -c " + quoted(offered)) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(GtkPickersTest, CopiedFilesAreReadFromTheClipboard) {
  test::spit(dir / "a b.png", "x");
  test::spit(dir / "c.mov", "x");
  gchar* first = g_filename_to_uri((dir / "a b.png").c_str(), nullptr, nullptr);
  gchar* second = g_filename_to_uri((dir / "c.mov").c_str(), nullptr, nullptr);
  test::spit(dir / "uris", std::string(first) + "\r\n" + second + "\r\n");
  test::spit(dir / "copied", std::string("copy\n") + first + "\n" + second);
  g_free(first);
  g_free(second);
  const std::vector<std::string> expected = {(dir / "a b.png").string(), (dir / "c.mov").string()};
  for (const char* target : {"text/uri-list", "x-special/gnome-copied-files"}) {
    const std::string source = std::string(target) == "text/uri-list" ? "uris" : "copied";
    ASSERT_TRUE(copy_to_clipboard(target, dir / source)) << target;
    EXPECT_EQ(with_gtk_loop<std::vector<std::string>>([] { return native_clipboard_media_paths(); }), expected)
        << target;
  }
  test::spit(dir / "text", "hello");
  ASSERT_TRUE(copy_to_clipboard("UTF8_STRING", dir / "text"));
  EXPECT_TRUE(with_gtk_loop<std::vector<std::string>>([] { return native_clipboard_media_paths(); }).empty());
}

// A page in a real web view, its first load finished.
struct PageWindow {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  explicit PageWindow(const char* html = "<html><body>page</body></html>") {
    gtk_window_set_title(GTK_WINDOW(window), "Kiv");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(view, html, "http://127.0.0.1/");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!loaded && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_signal_handlers_disconnect_by_data(view, &loaded);
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  }
  // Gone with the test, so a later test's search by title finds its own.
  ~PageWindow() {
    if (window == nullptr) return;
    g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    gtk_widget_destroy(window);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;
};

TEST_F(GtkPickersTest, PageCallsTakeArgumentsAndEndWhenTheWindowGoes) {
  PageWindow page;
  WebViewEvaluationTarget target(page.view);
  // Arguments arrive as values, never as script text.
  const Json sum = with_gtk_loop<Json>([&] { return evaluate_close_aware(target, "return args.a + 1;", {{"a", 41}}); });
  EXPECT_EQ(sum, 42);
  const std::string tricky = "\"); throw 1; //\u2028";
  EXPECT_EQ(with_gtk_loop<Json>([&] {
              return evaluate_close_aware(target, "return args.text;", {{"text", tricky}});
            }),
            tricky);
  EXPECT_EQ(test::outcome_of([&] { evaluate_close_aware(target, "return 1;", Json::object()); }),
            (Outcome{"RuntimeError", "Native JavaScript evaluation requires a worker thread"}));

  // A call the page never answers ends once the window is destroyed.
  std::chrono::steady_clock::time_point destroyed;
  std::pair<PageWindow*, std::chrono::steady_clock::time_point*> closing(&page, &destroyed);
  g_timeout_add(
      300,
      +[](gpointer data) -> gboolean {
        auto* page = static_cast<std::pair<PageWindow*, std::chrono::steady_clock::time_point*>*>(data);
        *page->second = std::chrono::steady_clock::now();
        gtk_widget_destroy(page->first->window);
        return G_SOURCE_REMOVE;
      },
      &closing);
  std::chrono::steady_clock::time_point ended;
  const Outcome got = with_gtk_loop<Outcome>([&] {
    const Outcome outcome =
        test::outcome_of([&] { evaluate_close_aware(target, "return new Promise(() => {});", Json::object()); });
    ended = std::chrono::steady_clock::now();
    return outcome;
  });
  EXPECT_EQ(got, (Outcome{"RuntimeError", "The native window closed during JavaScript evaluation"}));
  EXPECT_LT(ended - destroyed, std::chrono::milliseconds(200));
}

TEST_F(GtkPickersTest, APastedFileListReachesThePageAsAnOfferWithoutAPath) {
  test::spit(dir / "a.png", "x");
  PageWindow page(R"(<html><body><div id="e" contenteditable="true">paste here</div><script>
    window.kivOffers = [];
    window.addEventListener("kiv:native-media-handoff", (e) => window.kivOffers.push(JSON.stringify(e.detail)));
    </script></body></html>)");
  WebViewHandoffWindow window(page.view, "main");
  sources::SourceTrustStore trust(dir / "linked-sources.json");
  NativeMediaHandoffBroker broker(trust, {.platform = "linux"});
  auto session = std::make_shared<NativeMediaHandoffSession>(broker);
  session->bind(window);
  EXPECT_EQ(with_gtk_loop<Json>([&] { return session->state(); })["available"], true);

  gchar* uri = g_filename_to_uri((dir / "a.png").c_str(), nullptr, nullptr);
  test::spit(dir / "uris", std::string(uri) + "\r\n");
  g_free(uri);
  ASSERT_EQ(run("xclip -selection clipboard -t text/uri-list -i " + quoted((dir / "uris").string())), 0);
  gtk_window_present(GTK_WINDOW(page.window));
  gtk_widget_grab_focus(GTK_WIDGET(page.view));
  const Json offers = with_gtk_loop<Json>([&] {
    window.call_page_function("document.getElementById('e').focus(); return true;", Json::object());
    run("sh -c " + quoted("xdotool search --sync --name '^Kiv$' | head -1 | xargs -I{} xdotool windowfocus --sync {}"));
    run("xdotool key ctrl+v");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Json seen = Json::array();
    while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      seen = window.call_page_function("return window.kivOffers;", Json::object());
    }
    return seen;
  });
  ASSERT_EQ(offers.size(), 1u);
  const std::string text = offers[0].get<std::string>();
  EXPECT_EQ(text.find(dir.path().string()), std::string::npos) << text;
  const Json offer = core::parse_json(text);
  EXPECT_EQ(offer["origin"], "paste");
  EXPECT_EQ(offer["files"], (Json{{{"name", "a.png"}, {"media_kind", "image"}, {"size", 1}}}));
  const Json redeemed = session->consume(offer["token"]);
  EXPECT_EQ(redeemed["files"][0]["path"], sources::portable_path(dir / "a.png"));
  session->close();
}

// The web view's own zoom gestures never reach it: a touchpad pinch, and a
// touch screen's second finger with what follows while two touch; the first
// finger alone, and other events, still do.
TEST_F(GtkPickersTest, PinchesNeverReachTheWebView) {
  PageWindow page;
  install_zoom_gesture_guard(page.view);
  std::vector<GdkEventType> reached;
  // Connected after the guard: it sees what the guard let through.
  g_signal_connect(page.view, "event", G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer seen) -> gboolean {
                     static_cast<std::vector<GdkEventType>*>(seen)->push_back(event->type);
                     return FALSE;
                   }),
                   &reached);
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(page.view));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  const auto send = [&](GdkEventType type, int finger = 0) {
    GdkEvent* event = gdk_event_new(type);
    event->any.window = GDK_WINDOW(g_object_ref(window));
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    if (type == GDK_TOUCH_BEGIN || type == GDK_TOUCH_UPDATE || type == GDK_TOUCH_END) {
      event->touch.sequence = reinterpret_cast<GdkEventSequence*>(static_cast<std::intptr_t>(finger + 1));
    }
    if (type == GDK_TOUCHPAD_PINCH) event->touchpad_pinch.scale = 2.0;
    gtk_widget_event(GTK_WIDGET(page.view), event);
    gdk_event_free(event);
  };
  send(GDK_TOUCHPAD_PINCH);
  send(GDK_TOUCH_BEGIN, 0);
  send(GDK_TOUCH_UPDATE, 0);
  send(GDK_TOUCH_BEGIN, 1);   // a second finger: a pinch begins
  send(GDK_TOUCH_UPDATE, 0);  // held back while two touch
  send(GDK_TOUCH_UPDATE, 1);
  send(GDK_TOUCH_END, 1);
  send(GDK_TOUCH_UPDATE, 0);  // one finger again
  send(GDK_TOUCH_END, 0);
  send(GDK_SCROLL);
  EXPECT_EQ(reached, (std::vector<GdkEventType>{GDK_TOUCH_BEGIN, GDK_TOUCH_UPDATE, GDK_TOUCH_UPDATE, GDK_TOUCH_END,
                                                GDK_SCROLL}));
}

TEST_F(GtkPickersTest, ControlQAsksTheWindowToCloseLikeItsCloseButton) {
  PageWindow page;
  install_quit_key_guard(GTK_WINDOW(page.window));
  int asked = 0;
  // The close review vetoes the event and decides for itself.
  g_signal_connect(page.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
                     ++*static_cast<int*>(count);
                     return TRUE;
                   }),
                   &asked);
  gtk_window_present(GTK_WINDOW(page.window));
  with_gtk_loop<int>([] {
    run("sh -c " + quoted("xdotool search --sync --name '^Kiv$' | head -1 | xargs -I{} xdotool windowfocus --sync {}"));
    run("xdotool key ctrl+shift+q");
    run("xdotool key ctrl+q");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return 0;
  });
  EXPECT_EQ(asked, 1);
}

TEST_F(GtkPickersTest, TheLeastPageClosesAtOnceAndRedeemsOffers) {
  const std::string script = test::slurp(storage::interface_data_folder() / "desktop_page_contract.js");
  ASSERT_FALSE(script.empty());
  const std::string html =
      "<html><body><script>window.kivDesktop = {consumed: [], "
      "consume_native_media_handoff(token) { this.consumed.push(token); "
      "return Promise.resolve({accepted: true}); }};</script><script>" +
      script + "</script></body></html>";
  PageWindow page(html.c_str());
  WebViewEvaluationTarget target(page.view);
  const Json answers = with_gtk_loop<Json>([&] {
    Json out = Json::object();
    out["activity"] = evaluate_close_aware(target, "return window.kivDesktopCloseActivity();", Json::object());
    out["prepare"] = evaluate_close_aware(target, "return window.kivPrepareDesktopClose(args.id);", {{"id", 7}});
    evaluate_close_aware(target, dispatch_event_function(MEDIA_HANDOFF_EVENT),
                         {{"detail_text", event_detail_text({{"token", "t-1"}, {"available", true}}, true)}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    out["consumed"] = evaluate_close_aware(target, "return window.kivDesktop.consumed;", Json::object());
    out["redeemed"] = evaluate_close_aware(target, "return window.kivRedeemedMedia;", Json::object());
    return out;
  });
  EXPECT_EQ(answers["activity"], false);
  EXPECT_EQ(answers["prepare"], (Json{{"ok", true}}));
  EXPECT_EQ(answers["consumed"], (Json{"t-1"}));
  EXPECT_EQ(answers["redeemed"], (Json{{{"accepted", true}}}));
}

TEST_F(GtkPickersTest, AClipboardReadWithoutAMainLoopGivesUp) {
  // No loop runs on this thread while the reader waits for it.
  Outcome got;
  std::thread reader([&] { got = test::outcome_of([] { native_clipboard_media_paths(); }); });
  reader.join();
  EXPECT_EQ(got, (Outcome{"RuntimeError", "The native clipboard could not be read."}));
}

TEST(ClipboardTextTest, OnlyLocalFilesAndAtMostOneMoreThanAGestureHolds) {
  EXPECT_EQ(clipboard_paths_from_uri_list("# comment\r\nfile:///tmp/a%20b.png\r\nhttps://x/y.png\n\nfile:///c.png"),
            (std::vector<std::string>{"/tmp/a b.png", "/c.png"}));
  EXPECT_EQ(clipboard_paths_from_gnome_copied_files("cut\nfile:///a.png\nfile:///b.png"),
            (std::vector<std::string>{"/a.png", "/b.png"}));
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "file:///" + std::to_string(i) + ".png\n";
  EXPECT_EQ(clipboard_paths_from_uri_list(many).size(), 65u);
}

TEST(CaseInsensitiveGlobTest, EveryLetterInBothCases) {
  EXPECT_EQ(case_insensitive_glob(".png"), "*.[pP][nN][gG]");
  EXPECT_EQ(case_insensitive_glob(".mp4"), "*.[mM][pP]4");
  EXPECT_EQ(case_insensitive_glob(".a*"), "*.[aA][*]");
}

}  // namespace tessary::desktop::gtk_pickers_test
