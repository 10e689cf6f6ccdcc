// Writes the program icon in the sizes of the hicolor icon theme:
//   icon_sizes SOURCE.png OUTDIR SIZE...
// makes OUTDIR/SIZExSIZE/apps/com.paperwick.app.png for each size, scaled
// down from the source (never up), with no time stamp in the files, and the
// same picture as OUTDIR/SIZExSIZE/mimetypes/application-x-paperwick.png, the
// icon of .paperwick files.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace {

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

int fail(const std::string& text) {
  std::fprintf(stderr, "icon_sizes: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: icon_sizes SOURCE.png OUTDIR SIZE...");
  GError* error = nullptr;
  std::unique_ptr<GdkPixbuf, Unref> source(gdk_pixbuf_new_from_file(argv[1], &error));
  if (!source) {
    std::string text = error ? error->message : "unreadable";
    g_clear_error(&error);
    return fail(std::string(argv[1]) + ": " + text);
  }
  int width = gdk_pixbuf_get_width(source.get());
  int height = gdk_pixbuf_get_height(source.get());
  if (width != height) return fail("the source icon is not square");
  for (int i = 3; i < argc; ++i) {
    int size = std::atoi(argv[i]);
    if (size <= 0 || size > width) return fail(std::string("no icon of size ") + argv[i]);
    const std::filesystem::path base =
        std::filesystem::path(argv[2]) / (std::to_string(size) + "x" + std::to_string(size));
    std::unique_ptr<GdkPixbuf, Unref> scaled(
        size == width ? GDK_PIXBUF(g_object_ref(source.get()))
                      : gdk_pixbuf_scale_simple(source.get(), size, size, GDK_INTERP_HYPER));
    if (!scaled) return fail("out of memory");
    for (const auto& [folder, name] : {std::pair{"apps", "com.paperwick.app.png"},
                                       std::pair{"mimetypes", "application-x-paperwick.png"}}) {
      std::filesystem::path dir = base / folder;
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return fail(dir.string() + ": " + ec.message());
      std::string out = (dir / name).string();
      if (!gdk_pixbuf_save(scaled.get(), out.c_str(), "png", &error, nullptr)) {
        std::string text = error ? error->message : "out of memory";
        g_clear_error(&error);
        return fail(out + ": " + text);
      }
    }
  }
  return 0;
}
