// a11y-find [--in NAME] [--dump] ROLE NAME
// Looks through the accessible objects of the programs on $DISPLAY's accessibility bus for one
// whose role name is ROLE ("*" for any) and whose name is NAME (a NAME ending in "*" matches the
// names that start with what comes before it), inside the first object named
// NAME given with --in when there is one, and prints the screen rectangle of the first match
// that is on the screen ("x y width height"); the search ends there, so a long table after the
// control costs nothing. Exit status 0 when one was found, 1 when none, 2 for a usage or bus
// error. --dump prints the whole tree to standard error, for a test's failure message.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Query {
  std::string scope;
  std::string role;
  std::string name;
  bool dump = false;
};

struct Rect {
  int x = -1, y = -1, w = 0, h = 0;
};

std::string take(gchar* s) {
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

Rect extents(AtspiAccessible* a) {
  Rect r;
  AtspiComponent* c = atspi_accessible_get_component_iface(a);
  if (c == nullptr) return r;
  GError* e = nullptr;
  AtspiRect* got = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &e);
  if (e != nullptr) g_clear_error(&e);
  if (got != nullptr) {
    r = Rect{got->x, got->y, got->width, got->height};
    g_free(got);
  }
  g_object_unref(c);
  return r;
}

// Depth first; `inside` once the scope was entered (or when there is none). True once found
// (unless the whole tree is being dumped).
bool walk(AtspiAccessible* a, int depth, bool inside, const Query& q, std::vector<Rect>& found) {
  if (a == nullptr || depth > 80) return false;
  GError* e = nullptr;
  const std::string name = take(atspi_accessible_get_name(a, &e));
  if (e != nullptr) g_clear_error(&e);
  const std::string role = take(atspi_accessible_get_role_name(a, &e));
  if (e != nullptr) g_clear_error(&e);
  if (q.dump) std::fprintf(stderr, "%*s%s '%s'\n", depth, "", role.c_str(), name.c_str());
  if (!inside && name == q.scope) inside = true;
  const bool named =
      q.name.ends_with('*') ? name.starts_with(std::string_view(q.name).substr(0, q.name.size() - 1)) : name == q.name;
  if (inside && named && (q.role == "*" || role == q.role)) {
    const Rect r = extents(a);
    if (r.w > 0 && r.h > 0 && r.x >= 0 && r.y >= 0) {
      found.push_back(r);
      if (!q.dump) return true;
    }
  }
  const int n = atspi_accessible_get_child_count(a, &e);
  if (e != nullptr) {
    g_clear_error(&e);
    return false;
  }
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &e);
    if (e != nullptr) {
      g_clear_error(&e);
      continue;
    }
    const bool done = walk(child, depth + 1, inside, q, found);
    if (child != nullptr) g_object_unref(child);
    if (done) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Query q;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--in") == 0 && i + 1 < argc) {
      q.scope = argv[++i];
    } else if (std::strcmp(argv[i], "--dump") == 0) {
      q.dump = true;
    } else {
      rest.emplace_back(argv[i]);
    }
  }
  if (rest.size() != 2) {
    std::fprintf(stderr, "usage: a11y-find [--in NAME] [--dump] ROLE NAME\n");
    return 2;
  }
  q.role = rest[0];
  q.name = rest[1];
  if (atspi_init() < 0) return 2;
  atspi_set_timeout(5000, 10000);
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return 2;
  std::vector<Rect> found;
  walk(desktop, 0, q.scope.empty(), q, found);
  g_object_unref(desktop);
  if (!found.empty()) std::printf("%d %d %d %d\n", found[0].x, found[0].y, found[0].w, found[0].h);
  return found.empty() ? 1 : 0;
}
