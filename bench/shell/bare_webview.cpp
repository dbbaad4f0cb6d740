// The anchor of the idle-memory benchmark: a GtkWindow holding a WebKitWebView
// with every WebKit setting at its default, showing the application's built
// entry page (the page bundle's index.html, a file URL), at the application
// window's size.
// Nothing of the core runs here, so what this window costs is what WebKitGTK
// costs on its own.
//
// Like the application, it appends "page loaded <uri>" to the file named by
// TVL_WEBVIEW_PROBE when the page has loaded, and quits on SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* probe = std::getenv("TVL_WEBVIEW_PROBE");
  if (probe == nullptr || *probe == '\0') return;
  if (FILE* out = std::fopen(probe, "a")) {
    std::fprintf(out, "page loaded %s\n", webkit_web_view_get_uri(view));
    std::fclose(out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::string page = argc > 1 ? argv[1] : std::string(TVL_BARE_PAGE);
  gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    std::fprintf(stderr, "not an absolute path: %s\n", page.c_str());
    return 2;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Tolvane (bare WebKitGTK)");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 920);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto quit = +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);

  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_main();
  return 0;
}
