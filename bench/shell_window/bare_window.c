/* The floor for the shell window benchmark: a bare GTK window with one web view that
   loads the given page, shows itself when the load finished, prints the wall-clock time
   in microseconds and ends. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static GtkWidget *window;

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  gtk_widget_show(window);
  printf("%lld\n", (long long)g_get_real_time());
  fflush(stdout);
  gtk_main_quit();
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 920);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show(view);
  gtk_main();
  return 0;
}
