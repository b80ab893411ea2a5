/*
 * Finds another program's window by its title, tells from its pixels whether the page is drawn,
 * and asks it to close. The calls share one display connection, opened first and closed last, and
 * the id that the search returns is what the pixel check and the close request take.
 */
#include "x_window.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace {
Display* display_of(XDisplay* d) {
  return reinterpret_cast<Display*>(d);
}
}  // namespace

XDisplay* open_display(const std::string& name) {
  return reinterpret_cast<XDisplay*>(XOpenDisplay(name.c_str()));
}

void close_display(XDisplay* d) {
  XCloseDisplay(display_of(d));
}

XWindowId find_window(XDisplay* d, const char* title) {
  Display* dpy = display_of(d);
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return 0;
  // Only the root's direct children are searched, from the bottom of the stack up; the first
  // viewable match ends the loop.
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, children[i], &name) && name) {
      XWindowAttributes attrs;
      if (std::string(name) == title && XGetWindowAttributes(dpy, children[i], &attrs) &&
          attrs.map_state == IsViewable) {
        found = children[i];
      }
      // Xlib allocated the name, so it is freed whether or not it matched.
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

bool page_drawn(XDisplay* d, XWindowId id) {
  Display* dpy = display_of(d);
  const Window w = id;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable) return false;
  XImage* image = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (!image) return false;
  // Twenty matching pixels are enough. The count is tested once per row, so it can pass 20 before
  // the scan stops.
  int green = 0;
  for (int y = 0; y < attrs.height && green < 20; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // Compares red, green and blue exactly: a pixel of 0x16a34a splits into 0x16, 0xa3 and 0x4a.
      if (((p >> 16) & 0xff) == 0x16 && ((p >> 8) & 0xff) == 0xa3 && (p & 0xff) == 0x4a) ++green;
    }
  }
  XDestroyImage(image);
  return green >= 20;
}

void request_close(XDisplay* d, XWindowId id) {
  Display* dpy = display_of(d);
  const Window w = id;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &e);
  // XSendEvent only queues the event; without the flush it could stay in the client's buffer.
  XFlush(dpy);
}
