#pragma once

#include <functional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QSize>

class QDialog;
class QScrollArea;
class QWidget;

// The recording tutorial: how to record a publish flow, which placeholders
// to type, and buttons that copy them.
//
// UI thread only.
namespace pelivo::desktop {

struct TutorialSection {
    const char* heading;
    const char* colour;
    std::vector<const char*> lines;  // each its own paragraph
};
// The six sections in the order shown; the copy row and the warning line
// stand between the fifth and the sixth.
const std::vector<TutorialSection>& tutorial_sections();

inline constexpr const char* TUTORIAL_WARNING =
    "⚠️ 录制时标题框和正文框必须填上面两个占位符（完全一致）";
// How long a copy button says "✅ 已复制 …" before it offers the copy again.
inline constexpr int COPY_RELABEL_MS = 1500;

// Scroll steps for a wheel turn of `angle_delta` eighths of a degree: whole
// notches of 120, negated, so that a turn away from the user scrolls up.
int wheel_steps(int angle_delta);

// While it lives, every wheel turn anywhere in the application scrolls
// `area` by `wheel_steps`, each step a tenth of its visible height. Turns
// over the area's own window are taken whole, so that it does not scroll
// twice. Removes itself from the application when destroyed; made as a
// child of the dialog, it goes with it.
class WheelRelay : public QObject {
  public:
    WheelRelay(QScrollArea* area, QWidget* window);
    ~WheelRelay() override;
    WheelRelay(const WheelRelay&) = delete;
    WheelRelay& operator=(const WheelRelay&) = delete;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QScrollArea> _area;
    QPointer<QWidget> _window;
};

// The dialog titled "📖 录制教程", 560 x 620, resizable, owned by `owner`
// and kept above other windows, not modal, deleted when closed. Built whole
// before `place` positions and shows it, given the size the dialog asked
// for while it was still empty; then it takes the keyboard focus.
QDialog* make_tutorial_dialog(QWidget* owner,
                              const std::function<void(QWidget* dialog, QSize requested)>& place);

}  // namespace pelivo::desktop
