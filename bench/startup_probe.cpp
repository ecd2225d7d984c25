// Starts a program, waits until its window titled <title> shows more than one
// colour (the page's text over the background), and samples the proportional
// memory (PSS) of the program and all its descendants until a settle time
// after that first paint. Prints "paint_ms N" and "peak_pss_kib N".
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long tree_pss_kib(pid_t root) {
  std::map<pid_t, pid_t> parent;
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
    }
    closedir(d);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent)
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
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

std::string window_title(Display* dpy, Window w) {
  Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(dpy, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

Window find_window(Display* dpy, Window w, const std::string& title) {
  if (window_title(dpy, w) == title) return w;
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) found = find_window(dpy, children[i], title);
  if (children) XFree(children);
  return found;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// More than one colour in the window: something has been drawn over the background.
bool painted(Display* dpy, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                          ZPixmap);
  if (!img) return false;
  unsigned long first = XGetPixel(img, 0, 0);
  bool more = false;
  for (int y = 0; y < a.height && !more; y += 2)
    for (int x = 0; x < a.width && !more; x += 2)
      if (XGetPixel(img, x, y) != first) more = true;
  XDestroyImage(img);
  return more;
}

}  // namespace

int main(int argc, char** argv) {
  std::string title;
  int settle_ms = 3000, timeout_ms = 90000;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--title" && i + 1 < argc) title = argv[++i];
    else if (a == "--settle-ms" && i + 1 < argc) settle_ms = std::atoi(argv[++i]);
    else if (a == "--timeout-ms" && i + 1 < argc) timeout_ms = std::atoi(argv[++i]);
    else if (a == "--") {
      ++i;
      break;
    }
  }
  if (title.empty() || i >= argc) {
    std::fprintf(stderr, "usage: %s --title T [--settle-ms N] [--timeout-ms N] -- program [args]\n", argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "startup_probe: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);

  const auto t0 = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    execvp(argv[i], argv + i);
    _exit(127);
  }
  setpgid(child, child);

  long long peak = 0;
  long long paint_ms = -1;
  Window w = 0;
  auto last_sample = Clock::now() - std::chrono::seconds(1);
  for (;;) {
    auto now = Clock::now();
    if (now - last_sample >= std::chrono::milliseconds(50)) {
      peak = std::max(peak, tree_pss_kib(child));
      last_sample = now;
    }
    if (paint_ms < 0) {
      if (!w) w = find_window(dpy, DefaultRootWindow(dpy), title);
      if (w && painted(dpy, w))
        paint_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    } else if (now - t0 > std::chrono::milliseconds(paint_ms + settle_ms)) {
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
  if (paint_ms < 0) {
    std::fprintf(stderr, "startup_probe: no paint of \"%s\"\n", title.c_str());
    return 1;
  }
  std::printf("paint_ms %lld\npeak_pss_kib %lld\n", paint_ms, peak);
  return 0;
}
