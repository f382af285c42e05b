// Build tool: renders the scalable icon to a square PNG of one size, for the icon theme's fixed-size folders.
// Usage: mavo_render_icon ICON.svg SIZE OUT.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ICON.svg SIZE OUT.png\n", argv[0]);
    return 2;
  }
  int size = std::atoi(argv[2]);
  GError* err = nullptr;
  GdkPixbuf* icon = size > 0 ? gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &err) : nullptr;
  if (!icon || !gdk_pixbuf_save(icon, argv[3], "png", &err, nullptr)) {
    std::fprintf(stderr, "render icon %s at %d: %s\n", argv[1], size, err ? err->message : "bad size");
    return 1;
  }
  g_object_unref(icon);
  return 0;
}
