// The entry of the desktop application. Its window, tray, notifications and page commands belong
// to the shell around morvane_app_core; until they are in place the program only checks that it
// can reach the display, and ends.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char **argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("aplicatia Morvane nu a putut porni: ecranul nu poate fi deschis\n", stderr);
        return 1;
    }
    return 0;
}
