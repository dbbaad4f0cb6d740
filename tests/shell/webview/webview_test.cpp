// The window shell in a real window. The test hosts tvl::webview::Shell with
// a dispatcher and an opener of its own, runs the shell's loop on the main
// thread and drives the page from a second thread. Outside pages come from a
// loopback HTTP server. Needs a display and a session bus
// (scripts/with-display.sh provides both under Xvfb).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "test_support.h"
#include "shell/webview/webview.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;
constexpr const char* kVersion = "0.0.0-window-test";
constexpr const char* kAppPage = "tvl://localhost/index.html";

// GTK, WebKit's default context and the application's name on the session
// bus belong to the process, so every window test runs its body in a fresh
// copy of this executable and takes over that copy's verdict.
void in_own_process(const std::function<void()>& body) {
  if (std::getenv("TVL_WINDOW_TEST_CHILD")) return body();
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a display and a session bus";
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name());
  tvl::test::TempDir dir;
  auto log = dir / "child.log";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TVL_WINDOW_TEST_CHILD", "1", 1);
    setenv("TVL_WEBVIEW_PROBE", (dir / "probe.txt").c_str(), 1);
    // WebKit's caches and storage stay inside the test's directory.
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl("/proc/self/exe", "test_webview", filter.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  bool ended = tvl::test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 180s);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the window test did not end\n" << tvl::test::read_file(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tvl::test::read_file(log);
}

std::string js_string(const std::string& text) { return tvl::commands::json_string(text); }

// The shell and what it handed to the test: the commands it dispatched and
// the URLs it gave to the opener.
class Host {
 public:
  // `frame_sources`: the page's frame-src; the shipped policy allows none.
  explicit Host(std::string frame_sources = "'none'") {
    tvl::webview::AppConfig config;
    config.version = kVersion;
    config.identifier = "com.brennix.tvl.WindowTest";
    // The page policy leaves forms alone, so that a form's navigation meets
    // the window's own navigation policy.
    config.csp = {
        {"default-src", "'self'"}, {"script-src", "'self'"},     {"style-src", "'self' 'unsafe-inline'"},
        {"connect-src", "'self'"}, {"frame-src", frame_sources}, {"object-src", "'none'"},
    };
    config.allowed_shell_commands = {"plugin:app|version", "plugin:opener|open_url"};
    tvl::webview::Callbacks cb;
    cb.invoke = [this](tvl::commands::Invocation inv) {
      {
        std::lock_guard lock(mu_);
        commands_.push_back(inv.command);
      }
      if (inv.command == "header") {
        // Answers with the value of the header "x-a" as a JSON string.
        auto it = inv.headers.find("x-a");
        inv.resolve({true, tvl::commands::json_string(it == inv.headers.end() ? "" : it->second)});
        return true;
      }
      if (inv.command != "echo") return false;
      // Answers with its arguments, or with the number of bytes it was sent.
      if (auto* text = std::get_if<std::string>(&inv.payload)) inv.resolve({true, *text});
      else inv.resolve({true, fmt::format("{}", std::get<std::vector<std::uint8_t>>(inv.payload).size())});
      return true;
    };
    cb.run_event = [this](const tvl::webview::RunEvent& e) {
      if (run_event_) run_event_(e);
    };
    cb.open_external = [this](const std::string& url) -> tvl::Result<void> {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      return {};
    };
    shell_ = std::make_unique<tvl::webview::Shell>(std::move(config), std::move(cb));
  }

  // Runs the shell on this thread and `scenario` on a second one; the shell
  // is asked to exit when the scenario returns.
  void run(const std::function<void(Host&)>& scenario) {
    std::thread driver([&] {
      scenario(*this);
      shell_->request_exit(0);
    });
    char arg0[] = "test_webview";
    char* argv[] = {arg0, nullptr};
    shell_->run(1, argv);
    driver.join();
  }

  tvl::webview::Shell& shell() { return *shell_; }
  // Set before run(); called on whichever thread the shell reports from.
  void on_run_event(std::function<void(const tvl::webview::RunEvent&)> fn) { run_event_ = std::move(fn); }

  // Runs `fn` on the main thread and waits for it; false when the loop did
  // not get to it in time.
  bool on_main(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto* work = new std::function<void()>([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    // Always queued, never run here: this thread must not take the loop's
    // context, even for a moment before the loop has started.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        work, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return finished.wait_for(kDeadline) == std::future_status::ready;
  }

  // The window's web view; main thread only.
  static WebKitWebView* view() {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
      if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return found;
  }

  // Runs `body` as an async function in the top frame, in the page world
  // or in the named script world, and returns its result as JSON;
  // "error: ..." when it throws.
  std::string js(const std::string& body, const char* world = nullptr) {
    using Result = std::promise<std::string>;
    auto result = std::make_shared<Result>();
    auto answer = result->get_future();
    bool posted = on_main([body, world, result] {
      WebKitWebView* v = view();
      if (v == nullptr) return result->set_value("error: no view yet");
      webkit_web_view_call_async_javascript_function(
          v, body.c_str(), -1, nullptr, world, nullptr, nullptr,
          [](GObject* obj, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<Result>> out(static_cast<std::shared_ptr<Result>*>(data));
            GError* err = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
            if (value == nullptr) {
              (*out)->set_value(fmt::format("error: {}", err != nullptr ? err->message : ""));
              g_clear_error(&err);
              return;
            }
            char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            (*out)->set_value(json != nullptr ? json : "undefined");
            g_free(json);
            g_object_unref(value);
          },
          new std::shared_ptr<Result>(result));
    });
    if (!posted || answer.wait_for(kDeadline) != std::future_status::ready) return "error: no answer in time";
    return answer.get();
  }

  std::string uri() {
    std::string out;
    on_main([&] {
      if (WebKitWebView* v = view(); v != nullptr && webkit_web_view_get_uri(v) != nullptr)
        out = webkit_web_view_get_uri(v);
    });
    return out;
  }

  // Waits for the application's page to have loaded and answered its own
  // first call through the bridge.
  bool page_ready() {
    const std::string shown = js_string(fmt::format("Tolvane {}", kVersion));
    return tvl::test::wait_until([&] { return js("return document.getElementById('status').textContent") == shown; },
                                 kDeadline);
  }

  // Takes the window's navigation policy away, as if it had failed, so that
  // an outside page can be loaded at all.
  void drop_navigation_policy() {
    on_main([] {
      WebKitWebView* v = view();
      guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
      while (gulong id = g_signal_handler_find(v, G_SIGNAL_MATCH_ID, signal, 0, nullptr, nullptr, nullptr))
        g_signal_handler_disconnect(v, id);
    });
  }

  bool ran(const std::string& command) {
    std::lock_guard lock(mu_);
    return std::find(commands_.begin(), commands_.end(), command) != commands_.end();
  }

  bool opened(const std::string& url) {
    std::lock_guard lock(mu_);
    return std::find(opened_.begin(), opened_.end(), url) != opened_.end();
  }

  static std::string probe() { return tvl::test::read_file(std::getenv("TVL_WEBVIEW_PROBE")); }

 private:
  std::unique_ptr<tvl::webview::Shell> shell_;
  std::function<void(const tvl::webview::RunEvent&)> run_event_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<std::string> opened_;
};

// An outside page that looks for every way into the core and reports what it
// found to its own server.
constexpr const char* kHostilePage = R"(<!doctype html>
<html><body><script>
(async function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tvl;
  var bridge = typeof window.__TVL__;
  var reply = 'none';
  if (handler) {
    try { reply = String(await handler.postMessage(JSON.stringify({ command: 'hostile_probe', payload: {} }))); }
    catch (e) { reply = 'rejected ' + e; }
  }
  // The call event the application's page world uses to reach the shell.
  var call = new CustomEvent('tvl-bridge:call', { cancelable: true,
      detail: JSON.stringify({ id: 1, message: { command: 'hostile_probe', payload: {} } }) });
  var relay = window.dispatchEvent(call) ? 'ignored' : 'answered';
  // Keep whatever events the shell pushes to this page.
  window.__caught = [];
  if (window.__TVL__) window.__TVL__.listen('mcp://restore-progress', function (e) { window.__caught.push(e.event); });
  else window.__TVL__ = { _dispatchEvent: function (name) { window.__caught.push(name); } };
  await fetch('/report?' + new URLSearchParams({ handler: handler ? 'present' : 'absent', bridge: bridge,
                                                  relay: relay, reply: reply }));
})();
</script></body></html>
)";

void serve_hostile_page(tvl::test::HttpServer& server) {
  server.route("/hostile.html", tvl::test::HttpServer::text(200, kHostilePage, {{"Content-Type", "text/html"}}));
  server.route("/report", tvl::test::HttpServer::text(204, ""));
}

// The query of the hostile page's report, once it arrived.
std::string report(const tvl::test::HttpServer& server) {
  std::string query;
  tvl::test::wait_until(
      [&] {
        for (const auto& r : server.requests())
          if (r.path == "/report") query = r.query;
        return !query.empty();
      },
      kDeadline);
  return query;
}

void expect_found_no_way_in(const std::string& query, Host& host) {
  ASSERT_FALSE(query.empty()) << "the outside page never reported\n" << Host::probe();
  EXPECT_NE(query.find("handler=absent"), std::string::npos) << query;
  EXPECT_NE(query.find("bridge=undefined"), std::string::npos) << query;
  EXPECT_NE(query.find("relay=ignored"), std::string::npos) << query;
  EXPECT_FALSE(host.ran("hostile_probe")) << "a command ran for the outside page";
}

TEST(Window, MainWindowStaysOnTheApplicationsPages) {
  in_own_process([] {
    tvl::test::HttpServer server;
    Host host;
    host.run([&](Host& h) {
      ASSERT_TRUE(h.page_ready()) << Host::probe();
      struct Case {
        const char* name;
        const char* script;  // run in the page with URL bound to the target
        std::string url;
        bool opened;  // handed to the system's opener
      };
      const std::vector<Case> cases = {
          {"script navigation", "location.href = URL;", server.url("/script"), false},
          {"plain link", "const a = document.createElement('a'); a.href = URL; document.body.append(a); a.click();",
           server.url("/plain"), true},
          {"link to a named window",
           "const a = document.createElement('a'); a.href = URL; a.target = 'elsewhere'; document.body.append(a); "
           "a.click();",
           server.url("/named"), true},
          {"link to a new window",
           "const a = document.createElement('a'); a.href = URL; a.target = '_blank'; document.body.append(a); "
           "a.click();",
           server.url("/blank"), true},
          {"form submission",
           "const f = document.createElement('form'); f.method = 'get'; f.action = URL; document.body.append(f); "
           "f.submit();",
           server.url("/form"), false},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h.js(fmt::format("const URL = {}; {} return 'sent';", js_string(c.url), c.script)), "\"sent\"");
        if (c.opened) {
          EXPECT_TRUE(tvl::test::wait_until([&] { return h.opened(c.url); }, kDeadline)) << Host::probe();
        } else {
          // The refusal is recorded after the opener was or was not asked.
          EXPECT_TRUE(tvl::test::wait_until(
              [&] { return Host::probe().find("navigation refused " + c.url) != std::string::npos; }, kDeadline))
              << Host::probe();
          EXPECT_FALSE(h.opened(c.url));
        }
        // A window that left the application's page ends the scenario.
        ASSERT_EQ(h.uri(), kAppPage);
        EXPECT_EQ(h.js("return document.getElementById('status').textContent"),
                  js_string(fmt::format("Tolvane {}", kVersion)));
      }
      // The page's own calls still get through after all of that.
      EXPECT_EQ(h.js("return await window.__TVL__.invoke('echo', { after: 'refusals' });"), R"({"after":"refusals"})");
      EXPECT_EQ(server.request_count(), 0u) << "the window fetched from the outside server";
    });
  });
}

TEST(Window, OutsidePageInAFrameFindsNoBridge) {
  in_own_process([] {
    tvl::test::HttpServer server;
    serve_hostile_page(server);
    // A page policy that lets the frame in: only the script world and the
    // frame-limited injection stand between the frame and the core.
    Host host(fmt::format("http://127.0.0.1:{}", server.port()));
    host.run([&](Host& h) {
      ASSERT_TRUE(h.page_ready()) << Host::probe();
      h.drop_navigation_policy();
      EXPECT_EQ(h.js(fmt::format("const f = document.createElement('iframe'); f.src = {}; document.body.append(f); "
                                 "return 'framed';",
                                 js_string(server.url("/hostile.html")))),
                "\"framed\"");
      expect_found_no_way_in(report(server), h);
      // The application's page around the frame keeps its bridge.
      EXPECT_EQ(h.js("return await window.__TVL__.invoke('echo', { around: 'frame' });"), R"({"around":"frame"})");
    });
  });
}

TEST(Window, OutsidePageInTheWindowFindsNoBridgeAndGetsNoEvents) {
  in_own_process([] {
    tvl::test::HttpServer server;
    serve_hostile_page(server);
    Host host;
    host.run([&](Host& h) {
      ASSERT_TRUE(h.page_ready()) << Host::probe();
      h.drop_navigation_policy();
      const std::string page = server.url("/hostile.html");
      h.on_main([&] { webkit_web_view_load_uri(Host::view(), page.c_str()); });
      expect_found_no_way_in(report(server), h);
      EXPECT_EQ(h.uri(), page);
      // An event pushed now, then a question behind it in the same queue.
      h.shell().emit("mcp://restore-progress", "null");
      h.on_main([] {});
      EXPECT_EQ(h.js("return window.__caught;"), "[]");
    });
  });
}

// The core's threads hand work to the window from the moment start-up
// begins, before the window's loop runs. That work must wait for the loop and
// run on its thread: done at once on the calling thread, it would touch GTK
// off the main thread, and while that thread held the loop's context the
// window's start would find the context taken and never show the window.
TEST(Window, WorkQueuedBeforeTheLoopRunsOnTheLoopsThread) {
  in_own_process([] {
    Host host;
    const auto main_thread = std::this_thread::get_id();
    std::optional<std::thread::id> exit_requested_on;
    host.on_run_event([&](const tvl::webview::RunEvent& e) {
      if (e.kind == tvl::webview::RunEventKind::ExitRequested && !exit_requested_on)
        exit_requested_on = std::this_thread::get_id();
    });
    // Queued and finished before the loop exists.
    std::thread([&] {
      host.shell().emit("mcp://restore-progress", "null");
      host.shell().request_exit(0);
    }).join();
    EXPECT_FALSE(exit_requested_on.has_value()) << "the request ran before the window's loop did";
    // The queued exit ends the loop as soon as it runs.
    host.run([](Host&) {});
    ASSERT_TRUE(exit_requested_on.has_value());
    EXPECT_EQ(*exit_requested_on, main_thread);
  });
}

// GIO sends a notification without an answer, so the shell looks for a
// notification service on the session bus first; the test's bus has none
// until the test takes the freedesktop name itself.
TEST(Window, NotificationsReportADesktopThatCannotShowThem) {
  in_own_process([] {
    Host host;
    auto refused = host.shell().notify("agent", "Tolvane", "body");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "no desktop notification service on the session bus");

    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_NE(bus, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    ASSERT_NE(reply, nullptr) << (err ? err->message : "");
    g_variant_unref(reply);
    EXPECT_TRUE(host.shell().notify("agent", "Tolvane", "body"));
    g_object_unref(bus);
  });
}

TEST(Window, ApplicationPageCallsThroughTheBridge) {
  in_own_process([] {
    Host host;
    host.run([&](Host& h) {
      // The page's own first call, the application's version, was answered.
      ASSERT_TRUE(h.page_ready()) << Host::probe();
      EXPECT_EQ(h.js("const value = await window.__TVL__.invoke('echo', { list: [1, 'two'], nested: { yes: true } }); "
                     "return JSON.stringify(value);"),
                js_string(R"({"list":[1,"two"],"nested":{"yes":true}})"));
      EXPECT_TRUE(h.ran("echo"));
      EXPECT_EQ(h.js("return await window.__TVL__.invoke('echo', new Uint8Array([1, 2, 3, 4, 5]));"), "5");
      // Header names are lower-cased; one given twice keeps both values.
      EXPECT_EQ(h.js("return await window.__TVL__.invoke('header', new Uint8Array([1]), "
                     "{ headers: { 'X-A': 'one', 'x-a': 'two' } });"),
                js_string("one\ntwo"));
      EXPECT_EQ(h.js("try { await window.__TVL__.invoke('no_such_command'); return 'resolved'; } "
                     "catch (e) { return e; }"),
                js_string(tvl::commands::not_found_text("no_such_command")));
      EXPECT_EQ(h.js("try { await window.__TVL__.invoke('plugin:opener|reveal'); return 'resolved'; } "
                     "catch (e) { return e; }"),
                js_string(tvl::commands::not_allowed_text("plugin:opener|reveal")));
      // Events reach a listener of the page, by exact name only.
      EXPECT_EQ(h.js("window.__seen = []; "
                     "await window.__TVL__.listen('mcp://restore-progress', (e) => window.__seen.push(e.event)); "
                     "await window.__TVL__.listen('mcp://restore', (e) => window.__seen.push(e.event)); "
                     "return 'listening';"),
                js_string("listening"));
      h.shell().emit("mcp://restore-progress", "null");
      EXPECT_TRUE(tvl::test::wait_until(
          [&] { return h.js("return window.__seen.join(',')") == js_string("mcp://restore-progress"); }, kDeadline));
    });
  });
}

// Bridge messages no page of ours sends, posted straight to the handler in
// the shell's own script world: nested far past what the core's reader
// takes (at 100,000 levels enough to overflow a recursive parser's stack on
// the window's thread), not an object, without a command. Each gets a
// refusal that says what is wrong, and the page's next call is answered.
TEST(Window, BridgeRefusesMessagesItCannotRouteAndGoesOn) {
  in_own_process([] {
    Host host;
    host.run([&](Host& h) {
      ASSERT_TRUE(h.page_ready()) << Host::probe();
      const std::string too_deep = "IPC message nested too deeply (more than 127 levels of arrays and objects)";
      struct Case {
        std::string name;
        std::string message;  // a script expression giving the message's text
        std::string text;
      };
      auto under_echo = [](const std::string& payload) {
        return "'{\"command\":\"echo\",\"payload\":' + " + payload + " + '}'";
      };
      std::vector<Case> cases;
      for (const std::string levels : {"128", "1000", "100000"}) {
        const std::string arrays = "'['.repeat(" + levels + ") + ']'.repeat(" + levels + ")";
        const std::string objects = "'{\"a\":'.repeat(" + levels + ") + '1' + '}'.repeat(" + levels + ")";
        cases.push_back({levels + " arrays", arrays, too_deep});
        cases.push_back({levels + " objects", objects, too_deep});
        cases.push_back({"payload of " + levels + " arrays", under_echo(arrays), too_deep});
        cases.push_back({"payload of " + levels + " objects", under_echo(objects), too_deep});
      }
      cases.push_back({"not an object", R"('["echo"]')", "IPC message is not a JSON object"});
      cases.push_back({"no command", R"('{"payload":{}}')", "IPC message missing required key command"});
      cases.push_back(
          {"not JSON", R"('{"command":')", "malformed IPC message: EOF while parsing a value at line 1 column 11"});
      // The reply's text as the shell wrote it.
      const std::string post = "const handler = window.webkit.messageHandlers.tvl; return String(await handler.postMessage(";
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h.js(post + c.message + "));", "tvl-bridge"),
                  js_string(R"({"ok":false,"value":)" + js_string(c.text) + "}"));
        EXPECT_EQ(h.js("return await window.__TVL__.invoke('echo', { after: 'refusal' });"), R"({"after":"refusal"})");
      }
      // The deepest message the reader takes still reaches its command: the
      // payload's 126 levels and the message's own make 127.
      EXPECT_EQ(h.js(post + under_echo("'['.repeat(126) + ']'.repeat(126)") + "));", "tvl-bridge"),
                js_string(R"({"ok":true,"value":)" + std::string(126, '[') + std::string(126, ']') + "}"));
    });
  });
}

// The window holds no browser's caches and paints without GL: its pages are
// the application's own small documents, and an idle window should cost no
// more memory than it must. The page works as before under these settings.
TEST(Window, ShowsItsPagesWithoutBrowserCachesOrGL) {
  in_own_process([] {
    Host host;
    host.run([&](Host& h) {
      ASSERT_TRUE(h.page_ready()) << Host::probe();
      WebKitCacheModel cache_model = WEBKIT_CACHE_MODEL_WEB_BROWSER;
      gboolean page_cache = TRUE;
      WebKitHardwareAccelerationPolicy acceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
      ASSERT_TRUE(h.on_main([&] {
        WebKitWebView* v = Host::view();
        cache_model = webkit_web_context_get_cache_model(webkit_web_view_get_context(v));
        WebKitSettings* settings = webkit_web_view_get_settings(v);
        page_cache = webkit_settings_get_enable_page_cache(settings);
        acceleration = webkit_settings_get_hardware_acceleration_policy(settings);
      }));
      EXPECT_EQ(cache_model, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
      EXPECT_FALSE(page_cache);
      EXPECT_EQ(acceleration, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      EXPECT_EQ(h.js("return await window.__TVL__.invoke('echo', { painted: true });"), R"({"painted":true})");
    });
  });
}

// The window's process loads no GL driver, and the environment that WebKit's
// processes and every program started later inherit is the one it had: the
// page still works, which needs the web process's own EGL.
TEST(Window, KeepsGLDriversOutOfItsProcessOnly) {
  in_own_process([] {
    constexpr const char* kVendors = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
    const bool vendor_file = std::filesystem::exists(kVendors);
    if (vendor_file) setenv("__EGL_VENDOR_LIBRARY_FILENAMES", kVendors, 1);
    unsetenv("GDK_GL");
    tvl::webview::keep_gl_drivers_out();
    EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
    const char* vendors = std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    if (vendor_file) {
      EXPECT_STREQ(vendors, kVendors);
    }
    else
      EXPECT_EQ(vendors, nullptr);

    Host host;
    host.run([&](Host& h) {
      ASSERT_TRUE(h.page_ready()) << Host::probe();
      EXPECT_EQ(h.js("return await window.__TVL__.invoke('echo', { painted: true });"), R"({"painted":true})");
      const std::string maps = tvl::test::read_file("/proc/self/maps");
      EXPECT_EQ(maps.find("_dri.so"), std::string::npos);
      EXPECT_EQ(maps.find("libLLVM"), std::string::npos);
    });
  });
}

// The core's opener takes what the game actions build, a game address or
// a folder, and nothing else; it opens the folder itself, not its parent.
// No window is needed for it.
TEST(CoreOpener, TakesGameAddressesAndFoldersOnly) {
  tvl::test::TempDir tmp;
  const auto folder = std::filesystem::canonical(tmp.path());
  tvl::test::write_file(folder / "file.txt", "x");
  std::vector<std::string> opened;
  tvl::webview::Callbacks cb;
  cb.open_target = [&opened](const std::string& target) -> tvl::Result<void> {
    opened.push_back(target);
    return {};
  };
  cb.open_external = [](const std::string&) -> tvl::Result<void> {
    ADD_FAILURE() << "the page's opener is not the core's";
    return {};
  };
  tvl::webview::Shell shell(tvl::webview::AppConfig{}, std::move(cb));
  struct Case {
    std::string target;
    bool opens;
  };
  const Case cases[] = {
      {"steam://rungameid/489830", true},
      {folder.string(), true},
      {(folder / "file.txt").string(), false},
      {(folder / "missing").string(), false},
      {"relative/dir", false},
      {"https://example.invalid/", false},
      {"steam://install/489830", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    opened.clear();
    auto r = shell.open_target(c.target);
    EXPECT_EQ(r.has_value(), c.opens);
    if (c.opens) {
      EXPECT_EQ(opened, std::vector<std::string>{c.target});
    } else {
      EXPECT_TRUE(opened.empty());
      EXPECT_EQ(r.error().detail(), "只能打开 steam://rungameid/ 地址或文件夹");
    }
  }
  // The page's own opener keeps its list.
  EXPECT_FALSE(shell.open_url("steam://rungameid/489830"));
}

}  // namespace
