// app_bench_probe: the two helpers of the desktop application's benchmark (bench/app/run).
//
//   app_bench_probe bare
//       The baseline: a bare GTK window (the application's size, title "Morvane bare") with a
//       WebKit view that loads an empty page. Writes "loaded NS" (NS the CLOCK_MONOTONIC time)
//       once the page has loaded, then runs until its standard input ends.
//   app_bench_probe wait-map TITLE LIMIT_MS
//       Writes "watching" once it watches the X display, then "mapped NS" when a top-level
//       window titled TITLE is mapped (shown), and ends; exit 1 after LIMIT_MS without one.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int bare(int argc, char **argv) {
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Morvane bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    GtkWidget *view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView *, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             std::printf("loaded %lld\n", monotonicNs());
                             std::fflush(stdout);
                         }
                     }),
                     nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>",
                              "about:blank");
    gtk_widget_show_all(window);
    GIOChannel *input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(
        input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        +[](GIOChannel *, GIOCondition, gpointer) -> gboolean {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0)
                gtk_main_quit();
            return TRUE;
        },
        nullptr);
    gtk_main();
    return 0;
}

// The window's title: _NET_WM_NAME (UTF-8), else WM_NAME.
std::string titleOf(Display *display, Window window) {
    Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char *>(data), count);
        XFree(data);
        return title;
    }
    char *name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

int waitMap(const std::string &title, long limitMs) {
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("app_bench_probe: no X display\n", stderr);
        return 2;
    }
    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    std::printf("watching\n");
    std::fflush(stdout);
    long long deadline = monotonicNs() + limitMs * 1000000LL;
    while (monotonicNs() < deadline) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && titleOf(display, event.xmap.window) == title) {
                std::printf("mapped %lld\n", monotonicNs());
                return 0;
            }
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, 50);
    }
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "bare") == 0)
        return bare(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "wait-map") == 0)
        return waitMap(argv[2], std::atol(argv[3]));
    std::fputs("usage: app_bench_probe bare | wait-map TITLE LIMIT_MS\n", stderr);
    return 2;
}
