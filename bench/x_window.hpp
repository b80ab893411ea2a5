#pragma once

// The benchmark's view of the X server (Xlib's names stay out of the other files: its macros
// clash with ours).

#include <string>

struct XDisplay;
using XWindowId = unsigned long;

XDisplay* open_display(const std::string& name);
void close_display(XDisplay* d);
// The viewable top-level window of this title; 0 when there is none.
XWindowId find_window(XDisplay* d, const char* title);
// Whether the window shows the page's drawn state: the green dot of a connected account.
bool page_drawn(XDisplay* d, XWindowId id);
// The window manager's close request (what a click on the close button sends).
void request_close(XDisplay* d, XWindowId id);
