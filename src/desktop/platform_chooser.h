#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QPoint>
#include <QRect>
#include <QSize>

class QDialog;
class QWidget;

// The platform chooser: a small dialog with one card per platform.
namespace pelivo::desktop {

struct ChooserEntry {
    const char* key;
    const char* label;
    const char* subtitle;
};
// xhs, douyin, wechat, in this order.
const std::vector<ChooserEntry>& chooser_entries();

// The name a login's task record uses: 小红书, 抖音, 视频号, else the key.
std::string login_platform_name(const std::string& key);

// Where a dialog of `dialog` size sits centred over `owner` (screen
// coordinates of the owner's client area): halves rounded down, never at a
// negative position.
QPoint centered_position(const QRect& owner, const QSize& dialog);

// The size `widget` asks for now: its size hint, whatever size was set on
// it. A widget with no content asks for nothing (0 by 0), where Qt gives no
// valid hint.
QSize requested_size(const QWidget* widget);

// The dialog titled "选择平台", 340 x 360, owned by `owner` and kept above
// other windows, not modal, deleted when closed. `choose` runs with the
// chosen key and the dialog. The dialog is built whole, with its content,
// before `place` positions and shows it, given the size the dialog asked
// for while it was still empty; then it takes the keyboard focus.
QDialog* make_platform_chooser(
    QWidget* owner, const QString& heading, const QString& subheading,
    const std::function<void(QWidget* dialog, QSize requested)>& place,
    const std::function<void(const std::string& key, QDialog* dialog)>& choose);

}  // namespace pelivo::desktop
