// wm-close WINDOW
// Sends the X window WINDOW (decimal or 0x hexadecimal id) on $DISPLAY the WM_PROTOCOLS client
// message WM_DELETE_WINDOW, as a window manager does when the user closes a window, provided the
// window takes part in that protocol. Exit status 0 when sent, 1 when the window does not take
// part, 2 for a usage or display error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wm-close WINDOW\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long id = std::strtoul(argv[1], &end, 0);
  if (end == argv[1] || *end != '\0' || id == 0) {
    std::fprintf(stderr, "wm-close: not a window id: %s\n", argv[1]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "wm-close: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  const Window w = static_cast<Window>(id);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Atom* list = nullptr;
  int count = 0;
  bool takes_part = false;
  if (XGetWMProtocols(d, w, &list, &count) != 0) {
    for (int i = 0; i < count; ++i) takes_part = takes_part || list[i] == del;
    XFree(list);
  }
  if (!takes_part) {
    std::fprintf(stderr, "wm-close: window %s does not take WM_DELETE_WINDOW\n", argv[1]);
    XCloseDisplay(d);
    return 1;
  }
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = protocols;
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(del);
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
