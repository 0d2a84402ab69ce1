#pragma once

#include <functional>

#include <QSize>
#include <QString>

class QDialog;
class QWidget;

// The dialog of a competitor scrape by hand: one entry for the address of
// the competitor's profile page and a button that starts the scrape.
//
// UI thread only.
namespace pelivo::desktop {

// The dialog titled "对手监控", 460 x 210, owned by `owner`, not resizable,
// not modal, deleted when closed. Built whole before `place` positions and
// shows it, given the size the dialog asked for while it was still empty;
// then it is raised. "开始抓取" runs `start` with the entry's text as typed
// and the dialog.
QDialog* make_competitor_dialog(
    QWidget* owner, const std::function<void(QWidget* dialog, QSize requested)>& place,
    const std::function<void(const QString& text, QDialog* dialog)>& start);

}  // namespace pelivo::desktop
