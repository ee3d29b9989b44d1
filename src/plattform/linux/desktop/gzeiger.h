#pragma once
// Owning pointers for the GLib objects the desktop services hand out.
#include <gio/gio.h>

#include <memory>

namespace quenza::plattform {

struct GFrei {
  void operator()(GError* e) const { g_error_free(e); }
  void operator()(GVariant* v) const { g_variant_unref(v); }
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
  void operator()(GUnixFDList* l) const { g_object_unref(l); }
  void operator()(gchar* s) const { g_free(s); }
};
template <class T>
using G = std::unique_ptr<T, GFrei>;

}  // namespace quenza::plattform
