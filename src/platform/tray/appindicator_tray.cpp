/*
 * Shows a tray icon through AppIndicator, which takes images as named files in a folder rather
 * than as pixels. Each icon object therefore owns a private folder, writes its images there as PNG
 * files and tells the indicator the folder and the name. The folder must be set as theme path
 * before a name in it is used, and must outlast the indicator. The last image is kept in memory so
 * that it can be written again when the folder moves.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libayatana-appindicator/app-indicator.h>

#include <cerrno>
#include <system_error>

#include "base/io_error.h"
#include "platform/menu/internal/gtk_menu.h"
#include "platform/tray/tray.h"

namespace platform::tray {
namespace fs = std::filesystem;

struct TrayIcon::Native {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // owned reference
  // Either pointer may still be null. Destroying the widget makes other holders let go of it; the
  // unref then gives up our own reference.
  ~Native() {
    if (indicator) g_object_unref(indicator);
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

namespace {

// Best effort: the error_code overload keeps a failed delete from throwing, which matters in the
// destructor.
void remove_folder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

base::Status write_png(const menu::Rgba& icon, const fs::path& file) {
  GdkPixbuf* pix = menu::internal::pixbuf_of(icon);
  if (!pix) return base::fail("the icon's size does not match its bytes");
  GError* error = nullptr;
  gboolean ok = gdk_pixbuf_save(pix, file.c_str(), "png", &error, nullptr);
  // Released before the result is looked at, so both outcomes free it.
  g_object_unref(pix);
  if (!ok) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return base::fail("cannot write the tray icon: " + text);
  }
  return {};
}

}  // namespace

base::Result<fs::path> make_private_folder(const fs::path& parent, std::string_view prefix) {
  if (!parent.is_absolute()) return base::fail("not an absolute folder: " + parent.string());
  // Makes one level only, so the folder above must exist. EEXIST is accepted because the checks
  // below judge whatever is there.
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail("cannot make " + parent.string() + ": " + base::os_error_text(errno));
  }
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) return base::fail(parent.string() + ": " + base::os_error_text(errno));
  // lstat does not follow a link, so a link in the parent's place fails the folder test. Group or
  // others having write permission is refused: 0755 passes, 0775 does not.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return base::fail("not a private folder of ours: " + parent.string());
  }
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place and makes the folder with mode 0700, so tmpl holds the
  // final name afterwards.
  if (!::mkdtemp(tmpl.data()))
    return base::fail("cannot make a folder in " + parent.string() + ": " + base::os_error_text(errno));
  return fs::path(tmpl);
}

base::Result<std::unique_ptr<TrayIcon>> TrayIcon::create(std::string bus_id, const fs::path& icon_parent) {
  if (!menu::available()) return base::fail("the tray needs a display");
  ASSIGN_OR_RETURN(auto folder, make_private_folder(icon_parent, "tray-"));
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->folder_ = std::move(folder);
  tray->native_ = std::make_unique<Native>();
  tray->native_->indicator = app_indicator_new(bus_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(tray->native_->indicator, tray->folder_.c_str());
  // An indicator needs a menu to be shown, so an empty one is set before the status turns active.
  tray->set_menu(nullptr, nullptr);
  app_indicator_set_status(tray->native_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

TrayIcon::~TrayIcon() {
  // The indicator goes first, while the folder its theme path names still exists.
  native_.reset();
  remove_folder(folder_);
}

base::Status TrayIcon::set_icon(const std::optional<menu::Rgba>& icon) {
  if (!icon) {
    app_indicator_set_icon_full(native_->indicator, "", "");
    icon_.reset();
    return {};
  }
  // Hosts cache icons by name: each image gets a name of its own.
  std::string name = "icon-" + std::to_string(++serial_);
  // A failed write returns here, with the indicator and icon_ still on the previous image.
  TRY(write_png(*icon, folder_ / (name + ".png")));
  app_indicator_set_icon_full(native_->indicator, name.c_str(), "");
  // The previous file goes only after the switch: the second image writes icon-2.png, shows it,
  // then removes icon-1.png. After a folder change that file is not in the new folder, and the
  // ignored error covers this.
  if (serial_ > 1) {
    std::error_code ec;
    fs::remove(folder_ / ("icon-" + std::to_string(serial_ - 1) + ".png"), ec);
  }
  icon_ = icon;
  return {};
}

base::Status TrayIcon::set_icon_parent(const fs::path& icon_parent) {
  ASSIGN_OR_RETURN(auto folder, make_private_folder(icon_parent, "tray-"));
  fs::path old = folder_;
  folder_ = std::move(folder);
  app_indicator_set_icon_theme_path(native_->indicator, folder_.c_str());
  if (icon_) {
    // set_icon writes into folder_, so the new folder has to be in place first. If it fails, the
    // indicator still has the old name, and putting the old folder back makes that name valid
    // again.
    if (auto st = set_icon(icon_); !st) {
      remove_folder(folder_);
      folder_ = old;
      app_indicator_set_icon_theme_path(native_->indicator, folder_.c_str());
      return st;
    }
  }
  remove_folder(old);
  return {};
}

void TrayIcon::set_menu(std::shared_ptr<menu::Node> tree, menu::Activate on_activate) {
  if (!tree) {
    tree = std::make_shared<menu::Node>();
    tree->kind = menu::Kind::Menu;
  }
  // The old menu is destroyed only after the indicator has taken the new one, so it is never left
  // with a destroyed menu.
  GtkWidget* old = native_->menu;
  native_->menu = menu::internal::render_popup_menu(std::move(tree), std::move(on_activate), "tray-menu");
  app_indicator_set_menu(native_->indicator, GTK_MENU(native_->menu));
  if (old) {
    gtk_widget_destroy(old);
    g_object_unref(old);
  }
}

void TrayIcon::set_title(const std::optional<std::string>& title) {
  app_indicator_set_label(native_->indicator, title ? title->c_str() : "", "");
}

// AppIndicator has no tooltip call, so the text goes into the indicator's title, while set_title
// uses the label beside the icon.
void TrayIcon::set_tooltip(const std::optional<std::string>& tooltip) {
  app_indicator_set_title(native_->indicator, tooltip ? tooltip->c_str() : "");
}

void TrayIcon::set_visible(bool visible) {
  app_indicator_set_status(native_->indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

}  // namespace platform::tray
