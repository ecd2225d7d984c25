// Starts a program, waits until its window (found by title or by X11 window
// role) shows more than one colour (the page's text over the background), or,
// with --mark, a pixel of that exact colour, and samples the proportional
// memory (PSS) of the program and all its descendants until a settle time
// after that first paint. Prints "paint_ms N" and "peak_pss_kib N", plus
// "spawn_epoch_ms N" (wall clock at the spawn, to line up with other logs)
// and, with --also-role, "also_paint_ms N" for a second window's first paint.
// --exclude-comm NAME leaves processes of that name (and their children) out
// of the memory figure.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long tree_pss_kib(pid_t root, const std::set<std::string>& excluded) {
  std::map<pid_t, pid_t> parent;
  std::set<pid_t> skip;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      parent[pid] = ppid;
      auto open = line.find('(');
      if (open != std::string::npos && excluded.count(line.substr(open + 1, close - open - 1))) skip.insert(pid);
    }
    closedir(d);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent)
      if (tree.count(ppid) && !skip.count(pid) && tree.insert(pid).second) grew = true;
  }
  long long total = 0;
  for (pid_t pid : tree) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss:", 0) == 0) {
        total += std::atoll(line.c_str() + 4);
        break;
      }
    }
  }
  return total;
}

// A text property of the window, if it is set.
std::optional<std::string> text_property(Display* dpy, Window w, Atom property, Atom wanted, long max_words) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, property, 0, max_words, False, wanted, &type, &format, &n, &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::string text(reinterpret_cast<char*>(data), n);
  XFree(data);
  return text;
}

std::string window_title(Display* dpy, Window w) {
  auto title = text_property(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 1024);
  if (title) return *title;
  std::string text;
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    text = name;
    XFree(name);
  }
  return text;
}

std::string window_role(Display* dpy, Window w) {
  return text_property(dpy, w, XInternAtom(dpy, "WM_WINDOW_ROLE", False), XA_STRING, 256).value_or("");
}

// A window is named either by its title or by its role.
struct Target {
  std::string title;
  std::string role;
  bool matches(Display* dpy, Window w) const {
    return role.empty() ? window_title(dpy, w) == title : window_role(dpy, w) == role;
  }
};

Window find_window(Display* dpy, Window w, const Target& target) {
  if (target.matches(dpy, w)) return w;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) found = find_window(dpy, children[i], target);
  if (children) XFree(children);
  return found;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

unsigned channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  unsigned long max = mask >> shift;
  return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / max);
}

enum class Paint { gone, not_yet, painted };

// With no mark: more than one colour in the window, something has been drawn
// over the background. With a mark (0xRRGGBB): a pixel of exactly that colour.
Paint painted(Display* dpy, Window w, long mark) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return Paint::gone;
  if (a.map_state != IsViewable) return Paint::not_yet;
  XImage* img = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                          ZPixmap);
  if (!img) return Paint::not_yet;
  unsigned long first = XGetPixel(img, 0, 0);
  bool found = false;
  for (int y = 0; y < a.height && !found; y += 2)
    for (int x = 0; x < a.width && !found; x += 2) {
      unsigned long p = XGetPixel(img, x, y);
      if (mark < 0) {
        found = p != first;
      } else {
        unsigned long rgb = (channel(p, img->red_mask) << 16) | (channel(p, img->green_mask) << 8) |
                            channel(p, img->blue_mask);
        found = rgb == static_cast<unsigned long>(mark);
      }
    }
  XDestroyImage(img);
  return found ? Paint::painted : Paint::not_yet;
}

// Follows one window until its first paint; a destroyed window is looked up again.
struct Watch {
  Target target;
  long mark = -1;
  Window window = 0;
  long long paint_ms = -1;

  bool active() const { return !target.title.empty() || !target.role.empty(); }
  void poll(Display* dpy, Clock::time_point t0) {
    if (!active() || paint_ms >= 0) return;
    if (!window) window = find_window(dpy, DefaultRootWindow(dpy), target);
    if (!window) return;
    switch (painted(dpy, window, mark)) {
      case Paint::gone: window = 0; break;
      case Paint::painted:
        paint_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        break;
      case Paint::not_yet: break;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Watch watch, also;
  std::set<std::string> excluded;
  int settle_ms = 3000, timeout_ms = 90000;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--title" && i + 1 < argc) watch.target.title = argv[++i];
    else if (a == "--role" && i + 1 < argc) watch.target.role = argv[++i];
    else if (a == "--mark" && i + 1 < argc) watch.mark = std::strtol(argv[++i], nullptr, 16);
    else if (a == "--also-role" && i + 1 < argc) also.target.role = argv[++i];
    else if (a == "--exclude-comm" && i + 1 < argc) excluded.insert(argv[++i]);
    else if (a == "--settle-ms" && i + 1 < argc) settle_ms = std::atoi(argv[++i]);
    else if (a == "--timeout-ms" && i + 1 < argc) timeout_ms = std::atoi(argv[++i]);
    else if (a == "--") {
      ++i;
      break;
    }
  }
  if (!watch.active() || i >= argc) {
    std::fprintf(stderr,
                 "usage: %s (--title T | --role R) [--mark RRGGBB] [--also-role R] [--exclude-comm NAME]...\n"
                 "          [--settle-ms N] [--timeout-ms N] -- program [args]\n",
                 argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "startup_probe: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);

  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const auto t0 = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    execvp(argv[i], argv + i);
    _exit(127);
  }
  setpgid(child, child);

  long long peak = 0;
  auto last_sample = Clock::now() - std::chrono::seconds(1);
  for (;;) {
    auto now = Clock::now();
    if (now - last_sample >= std::chrono::milliseconds(50)) {
      peak = std::max(peak, tree_pss_kib(child, excluded));
      last_sample = now;
    }
    also.poll(dpy, t0);
    if (watch.paint_ms < 0) {
      watch.poll(dpy, t0);
    } else if (now - t0 > std::chrono::milliseconds(watch.paint_ms + settle_ms)) {
      break;
    }
    if (now - t0 > std::chrono::milliseconds(timeout_ms)) break;
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      child = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (child > 0) {
    kill(-child, SIGTERM);
    for (int k = 0; k < 100 && waitpid(child, nullptr, WNOHANG) == 0; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  XCloseDisplay(dpy);
  if (watch.paint_ms < 0) {
    std::fprintf(stderr, "startup_probe: no paint of \"%s\"\n",
                 (watch.target.role.empty() ? watch.target.title : watch.target.role).c_str());
    return 1;
  }
  std::printf("paint_ms %lld\npeak_pss_kib %lld\n", watch.paint_ms, peak);
  std::printf("spawn_epoch_ms %.1f\n", static_cast<double>(wall.tv_sec) * 1000.0 + wall.tv_nsec / 1e6);
  if (also.active()) std::printf("also_paint_ms %lld\n", also.paint_ms);
  return 0;
}
