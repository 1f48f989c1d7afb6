// The "morvane" scheme: the page's built files from the executable's resources, GET only, under
// the page's security policy, with their type and nosniff; anything else gets 404.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <webkit2/webkit2.h>

#include <string>

namespace morvane::app {

void RegisterPageScheme(WebKitWebContext *context);
// A text or an image of the executable's resources (empty, or null, when missing).
std::string PageSchemeText(const char *resource);
GdkPixbuf *PageSchemeIcon(const char *resource);

} // namespace morvane::app
