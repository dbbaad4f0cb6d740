#pragma once
// tvl::webview — the desktop shell: one GTK window with a WebKit view, the
// IPC bridge between the page and the command dispatcher, the event emitter,
// embedded pages served from a custom scheme under a content security policy,
// the single-instance guard on the session bus, native dialogs, the opener,
// desktop notifications and a small key-value store file.
//
// The window shows the application's own pages (the tvl scheme) and nothing
// else: every other navigation and every new window is refused, and what the
// user asked to open goes to the opener. The IPC message handler lives in a
// script world of the shell's own, reached only from the top frame of those
// pages; outside documents, framed or not, see no handler and get no events.
// WebKit runs as a document viewer: no resource or page caches, and the
// pages are painted without GL, which keeps an idle window small.
//
// Threads: the shell owns the main thread and its GLib loop. Every callback
// given to the shell runs on the main thread. emit(), notify(), answers to
// IPC calls and show_and_focus() may be called from any thread: they queue
// their work for the main loop and never wait for the page.
//
// GTK and WebKit headers stay inside this module's .cpp files.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/commands/commands.h"
#include "base/error/error.h"

namespace tvl::webview {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Tolvane";
  int width = 1440;
  int height = 920;
  int min_width = 1024;
  int min_height = 680;
};

struct AppConfig {
  std::string product_name = "Tolvane";
  std::string version;
  std::string identifier = "com.brennix.tvl";
  std::string description;
  WindowConfig window;
  // Directive → sources, written into the Content-Security-Policy header of
  // every served page in this order.
  std::vector<std::pair<std::string, std::string>> csp;
  // "plugin:" commands the page may call (the capability "default").
  std::vector<std::string> allowed_shell_commands;
};

std::string csp_header(const AppConfig& config);

enum class RunEventKind { ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  std::optional<int> exit_code;  // ExitRequested: none when the last window closed
};

enum class WindowEventKind { Destroyed };

class Shell;

struct Callbacks {
  // IPC: returns false for an unknown command (the shell answers "not found").
  std::function<bool(commands::Invocation)> invoke;
  // Runs once on the main thread after the window exists; an error is fatal.
  std::function<Result<void>(Shell&)> setup;
  // For a failed setup the user must read before the process ends (a data
  // folder another running instance holds): the text to show, in the
  // interface language. The window then gives way to a message dialog and
  // the process ends with status 1 once it is closed (or on SIGTERM).
  // Empty text, or no callback: the failure is fatal at once, its display
  // text on standard error.
  std::function<std::string(const AppError&)> shown_failure;
  std::function<void(const RunEvent&)> run_event;
  std::function<void(const std::string& label, WindowEventKind)> window_event;
  // A second launch's arguments and working directory.
  std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)> second_instance;
  // Hands a URL (http, https, mailto or tel) to the system's default handler;
  // main thread. Empty: the desktop's own handler through GIO. Tests put an
  // observer here so that no browser starts.
  std::function<Result<void>(const std::string& url)> open_external;
  // The core's opener (Shell::open_target), for what the game actions
  // built. Empty: the desktop's own handlers through GIO. Tests observe here.
  std::function<Result<void>(const std::string& target)> open_target;
};

class Shell {
 public:
  Shell(AppConfig config, Callbacks callbacks);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop until the application exits; returns the exit status.
  // A second instance forwards its command line and returns 0 at once.
  int run(int argc, char** argv);

  const AppConfig& config() const;

  // Sends an event to every webview (queued to the main loop).
  void emit(const std::string& name, const std::string& payload_json);
  // Shows and focuses a window; failures are ignored.
  void show_and_focus(const std::string& label);
  bool has_window(const std::string& label) const;
  // Whether this run accepted a WebDriver session (test builds only); known
  // once run() has started.
  bool automated() const;
  // Asks the loop to exit with an optional code.
  void request_exit(std::optional<int> code);
  // Desktop notification through the session bus. Fails when the session
  // bus or a notification service on it does not answer; blocks the caller
  // for that check (up to a few seconds), so call it off the main thread.
  Result<void> notify(const std::string& id, const std::string& title, const std::string& body);
  // Opens a URL in the system's default handler (Callbacks::open_external).
  // Main thread.
  Result<void> open_url(const std::string& url);
  // The core's opener, never reached from the page: a "steam://rungameid/"
  // address goes to the desktop handler of that scheme, an absolute path of
  // a directory to the directory's default handler (the folder itself
  // opens, not its parent). Anything else is refused. Any thread.
  Result<void> open_target(const std::string& target);
  // Shows a file or folder in the file manager.
  Result<void> reveal(const std::filesystem::path& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Keeps GL drivers out of this process. The page is painted from software
// buffers (hardware acceleration is off), so the window has no use for GL,
// yet GDK and WebKit would each load the system's driver at start-up: Mesa's
// software one maps LLVM, about 20 MiB of an idle window. WebKit's own
// processes and every program started from here get the environment as it
// was. Call it first in the desktop mode, before any other thread starts.
void keep_gl_drivers_out();

// A JSON object kept in one file, rewritten atomically on save. Thread-safe.
class KvStore {
 public:
  explicit KvStore(std::filesystem::path file);
  Result<void> load();
  std::optional<std::string> get(const std::string& key) const;  // JSON text
  void set(const std::string& key, std::string json_value);
  void remove(const std::string& key);
  Result<void> save() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// The embedded asset for a path such as "index.html"; none when absent.
std::optional<std::string> asset(const std::string& path);

}  // namespace tvl::webview
