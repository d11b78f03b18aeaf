#pragma once
// Owning pointers for GLib values, so every path out of a function releases what it made.
#include <memory>

#include <glib-object.h>

namespace tarvelin {

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GFreeText {
    void operator()(gchar* p) const { g_free(p); }
};
using TextPtr = std::unique_ptr<gchar, GFreeText>;

}  // namespace tarvelin
