/*
 * Builds a scrolling tutorial dialog from a fixed table of sections, with two buttons that copy
 * placeholder words to the clipboard. Paragraphs are stacked through a small helper that adds up
 * spacing, and the table is split so that the buttons and a warning stand before the last section.
 * An event filter on the whole application turns wheel movement into scrolling while the dialog
 * exists. The caller's `place` callback receives the finished dialog and has to show it, since
 * nothing here does.
 */
#include "desktop/tutorial_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include "desktop/button_styles.h"
#include "desktop/palette.h"
#include "desktop/platform_chooser.h"

namespace pelivo::desktop {
namespace {

constexpr const char* COPY_TEXT = "#16a34a";
constexpr const char* WARNING_TEXT = "#dc2626";
constexpr int WRAP_WIDTH = 500;

// A column of widgets, each with its own space above and below; the spaces
// of two neighbours add up.
class Column {
  public:
    explicit Column(QVBoxLayout* layout) : _layout(layout) {}

    void add(QWidget* widget, int above, int below, Qt::Alignment align = {}) {
        // The space below an item is held back until the next one arrives: 4 owed plus 2 asked
        // above gives a gap of 6. The sums hold only while the layout's own spacing is 0.
        _layout->addSpacing(_pending + above);
        _layout->addWidget(widget, 0, align);
        _pending = below;
    }
    void add(QLayout* row, int above, int below) {
        _layout->addSpacing(_pending + above);
        _layout->addLayout(row);
        _pending = below;
    }
    void finish() {
        // Pays out the space still owed below the last item, so this comes after the final add.
        _layout->addSpacing(_pending);
        _layout->addStretch(1);
    }

  private:
    QVBoxLayout* _layout;
    int _pending = 0;
};

QLabel* paragraph(QWidget* parent, const QString& text, const QFont& font, const char* colour) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    // Plain text keeps Qt from guessing at rich text, so characters that look like markup show as
    // written.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMaximumWidth(WRAP_WIDTH);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;")
                             .arg(QLatin1String(colour)));
    return label;
}

void add_section(Column& column, QWidget* parent, const TutorialSection& section) {
    // With these numbers the first line sits 4 + 2 = 6 below its heading, lines are 2 + 2 = 4
    // apart, and a following heading comes 2 + 14 = 16 after the last line.
    column.add(paragraph(parent, qs(section.heading), ui_font(12, true), section.colour), 14, 4);
    for (const char* line : section.lines) {
        column.add(paragraph(parent, qs(line), ui_font(10), TEXT), 2, 2);
    }
}

// "📋 TITLE_HERE": a click copies the word and says so for a moment.
QPushButton* copy_button(QWidget* parent, const QString& word) {
    const QString offer = QStringLiteral("📋 ") + word;
    auto* button = new QPushButton(offer, parent);
    button->setObjectName(QStringLiteral("copyButton"));
    button->setFlat(true);
    button->setFont(ui_font(10, true));
    button->setCursor(Qt::PointingHandCursor);
    // A click on the button leaves the keyboard focus where it was.
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(
        QStringLiteral("QPushButton#copyButton { background: %1; color: %2; border: none;"
                       " padding: 4px 10px; }")
            .arg(QLatin1String(STRIP_BG), QLatin1String(COPY_TEXT)));
    // One timer per button: a second click within the moment starts it over.
    auto* relabel = new QTimer(button);
    relabel->setObjectName(QStringLiteral("relabel"));
    relabel->setSingleShot(true);
    relabel->setInterval(COPY_RELABEL_MS);
    // The button owns the timer and is the context of both connections, so closing the dialog
    // before the timeout cancels the relabelling instead of reaching a deleted button.
    QObject::connect(relabel, &QTimer::timeout, button,
                     [button, offer] { button->setText(offer); });
    QObject::connect(button, &QPushButton::clicked, button, [button, relabel, word] {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) {
            clipboard->clear();
            clipboard->setText(word);
        }
        button->setText(QStringLiteral("✅ 已复制 ") + word);
        relabel->start();
    });
    return button;
}

}  // namespace

const std::vector<TutorialSection>& tutorial_sections() {
    // Order and count matter: make_tutorial_dialog reads the first five entries by index before
    // the copy buttons and the sixth after them. Adding or moving a section means changing those
    // indexes too.
    static const std::vector<TutorialSection> sections = {
        {"🎯 录制是什么？",
         ACCENT,
         {"录制 = 你手动操作一遍小红书/抖音/视频号的发布流程，系统记住每一步。"
          "之后发布任务时，系统自动重放这些步骤。"}},
        {"📋 录制完整流程",
         ACCENT,
         {"① 点「🎥 录制发布流程」→ 选平台 → 浏览器打开发布页",
          "② 手动操作：选发布图文 → 上传图片 → 填标题 → 填正文 → 点发布",
          "③ 回到助手，点「⏹️ 停止录制并保存」"}},
        {"✍️ 关键：标题和正文怎么写？",
         "#16a34a",
         {"标题框输入：  TITLE_HERE", "正文框输入：  CONTENT_HERE",
          "（必须完全一致，包括下划线。回放时自动替换成草稿的真实标题和正文）",
          "话题随便写，如 #测试", "图片随便传一张占位（回放时换成草稿真实图片）"}},
        {"❌ 录错了怎么办？",
         "#dc2626",
         {"方案1：重新录一遍（同平台后录的覆盖之前的，最后录的为准）",
          "方案2：停止录制 → 再点录制 → 从头操作", "各平台独立存储，互不影响"}},
        {"💡 占位符说明（点击复制）",
         "#b45309",
         {"TITLE_HERE  → 回放时替换成草稿标题", "CONTENT_HERE → 回放时替换成草稿正文",
          "IMAGES_HERE  → 回放时替换成草稿图片", "录制时输入其他内容，回放时保持原样（不会替换）"}},
        {"⏱️ 有时间限制吗？",
         ACCENT,
         {"没有。慢慢操作即可，系统只记录有效操作（点击/输入/上传）。"}},
    };
    return sections;
}

// Qt reports 120 per notch, positive when turned away from the user, while a scroll bar's value
// grows downwards, hence the minus sign. So 120 gives -1, -240 gives 2 and 60 gives 0.
int wheel_steps(int angle_delta) {
    // Division cuts towards zero: a turn of less than one notch does nothing.
    return -(angle_delta / 120);
}

WheelRelay::WheelRelay(QScrollArea* area, QWidget* window)
    : QObject(window), _area(area), _window(window) {
    setObjectName(QStringLiteral("wheelRelay"));
    // An application-wide filter sees the events of other windows and widgets too, so eventFilter
    // has to let the unrelated ones through.
    qApp->installEventFilter(this);
}

WheelRelay::~WheelRelay() {
    // qApp is null once the application object is gone, and then there is no filter left to
    // remove.
    if (qApp) {
        qApp->removeEventFilter(this);
    }
}

bool WheelRelay::eventFilter(QObject* watched, QEvent* event) {
    // A wheel turn reaches its window first and then the widget under the
    // pointer (and that widget's parents); taking it at the window sees each
    // turn once.
    if (event->type() != QEvent::Wheel || !watched->isWindowType() || !_area) {
        return false;
    }
    try {
        const int steps = wheel_steps(static_cast<QWheelEvent*>(event)->angleDelta().y());
        QScrollBar* bar = _area->verticalScrollBar();
        // One notch moves a tenth of the visible height: at 600 pixels a step is 60, so two
        // notches move 120. Under 10 pixels the step is 0 and nothing moves. setValue keeps the
        // result within the bar's range.
        const int step = _area->viewport()->height() / 10;
        if (steps != 0 && step > 0) {
            bar->setValue(bar->value() + steps * step);
        }
        // A turn over the dialog's own window is consumed, or the scroll area would handle it a
        // second time. A turn over another window of the program scrolls the tutorial as well, but
        // still goes on to its target.
        return _window && watched == _window->windowHandle();
    } catch (...) {
        return false;
    }
}

QDialog* make_tutorial_dialog(QWidget* owner,
                              const std::function<void(QWidget* dialog, QSize requested)>& place) {
    auto* dialog = new QDialog(owner, Qt::Dialog | Qt::WindowStaysOnTopHint);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(false);
    dialog->setWindowTitle(QStringLiteral("📖 录制教程"));
    dialog->setObjectName(QStringLiteral("tutorial"));
    dialog->setStyleSheet(
        QStringLiteral("QDialog#tutorial { background: %1; }").arg(QLatin1String(CARD)));
    dialog->resize(560, 620);
    // Measured now, while the dialog is empty: the dialog is placed by it.
    const QSize requested = requested_size(dialog);

    auto* frame = new QVBoxLayout(dialog);
    frame->setContentsMargins(10, 10, 10, 10);
    auto* area = new QScrollArea(dialog);
    area->setObjectName(QStringLiteral("tutorialArea"));
    area->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so paragraphs wrap to fit, which matters with the
    // horizontal bar switched off.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: %1; }").arg(QLatin1String(CARD)));
    frame->addWidget(area);

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("tutorialContent"));
    content->setStyleSheet(
        QStringLiteral("QWidget#tutorialContent { background: %1; }").arg(QLatin1String(CARD)));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    Column column(layout);

    const auto& sections = tutorial_sections();
    for (std::size_t i = 0; i < 5; ++i) {
        add_section(column, content, sections[i]);
    }
    auto* copy_row = new QHBoxLayout;
    copy_row->setSpacing(8);
    copy_row->addStretch(1);
    copy_row->addWidget(copy_button(content, QStringLiteral("TITLE_HERE")));
    copy_row->addWidget(copy_button(content, QStringLiteral("CONTENT_HERE")));
    copy_row->addStretch(1);
    column.add(copy_row, 6, 6);
    column.add(paragraph(content, qs(TUTORIAL_WARNING), ui_font(9, true), WARNING_TEXT), 2, 0);
    add_section(column, content, sections[5]);

    QPushButton* understood = make_button(content, QStringLiteral("知道了"), ButtonStyle::Primary);
    understood->setObjectName(QStringLiteral("understood"));
    QObject::connect(understood, &QPushButton::clicked, dialog, &QDialog::close);
    column.add(understood, 10, 10, Qt::AlignHCenter);
    column.finish();
    // The scroll area takes ownership of `content`, which was made without a parent. Qt expects
    // the widget's layout to be in place before this call.
    area->setWidget(content);

    // No pointer is kept: the dialog is the relay's parent and deletes it, and the relay's
    // destructor takes the filter off the application.
    new WheelRelay(area, dialog);

    place(dialog, requested);
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

}  // namespace pelivo::desktop
