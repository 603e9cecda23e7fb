#pragma once
// What the decoder, the GTK clipboard and the display-less one share.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/clipboard/clipboard.h"

namespace platform::clipboard::internal {

// A decoded pixbuf as straight RGBA.
RgbaImage rgba_of(GdkPixbuf* pixbuf);

inline base::Status no_display() { return base::fail("the clipboard is not available without a display"); }

}  // namespace platform::clipboard::internal
