// The peer of the launcher's window timings: the least a GTK 3 + WebKitGTK 4.1 program does to
// show the engine's page. One window of the launcher's size, one web view; the engine started
// beside it (`minimal_webview <node> <server.js>`, with the launcher's engine environment) and
// its page loaded as soon as the port takes connections.
#include <arpa/inet.h>
#include <csignal>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static WebKitWebView* VIEW;

static gboolean load_when_listening(gpointer)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(47241);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool listening = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (!listening)
        return G_SOURCE_CONTINUE;
    webkit_web_view_load_uri(VIEW, "http://localhost:47241/");
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    gtk_init(&argc, &argv);
    GPid engine = 0;
    char* engine_argv[] = { argv[1], argv[2], nullptr };
    // Not reaped by GLib: without that flag GLib forks twice and the engine is no child of this
    // program, so whatever counts this program's processes would miss it.
    if (!g_spawn_async(nullptr, engine_argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &engine, nullptr))
        return 1;
    g_child_watch_add(engine, [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Quenmark");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    VIEW = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(VIEW));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    g_timeout_add(10, load_when_listening, nullptr);
    g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    gtk_main();
    kill(engine, SIGTERM);
    return 0;
}
