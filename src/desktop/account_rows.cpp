/*
 * Builds the strip of widgets that stands for one account, and the texts that name an account and
 * its platform. The platform key is read once per row and decides both the label and whether a
 * re-authorize button appears. Each button keeps its own copy of the record, so a click passes on
 * the account as it was when the row was made. Nothing here changes an account; that is left to
 * the two callbacks.
 */
#include "desktop/account_rows.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "desktop/button_styles.h"
#include "desktop/palette.h"

namespace pelivo::desktop {
namespace {

QLabel* row_label(QWidget* parent, const std::string& text, const QFont& font, const char* colour) {
    auto* label = new QLabel(qs(text), parent);
    label->setFont(font);
    // A name such as "<b>A</b>" is shown letter for letter; a label's default format would take it
    // for markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;")
                             .arg(QLatin1String(colour)));
    return label;
}

std::string platform_of(const Json& account) {
    // The reader fills in "xhs" for a record without a platform.
    return common::text_or(account, "platform", "xhs");
}

}  // namespace

std::string platform_label(const std::string& platform) {
    if (platform == "douyin") {
        return "🎵 抖音";
    }
    if (platform == "wechat") {
        return "📺 视频号";
    }
    return "📕 小红书";
}

// Only a missing `name` key gives "未知"; a key that is present, even with an empty text, goes
// through text_or instead.
std::string row_name(const Json& account) {
    return account.contains("name") ? common::text_or(account, "name") : "未知";
}

std::string account_name_or_this(const Json& account) {
    return account.contains("name") ? common::text_or(account, "name") : "该账号";
}

QWidget* make_account_row(QWidget* parent, const Json& account,
                          const std::function<void(const Json&)>& on_reauthorize,
                          const std::function<void(const Json&)>& on_delete) {
    auto* strip = new QFrame(parent);
    strip->setObjectName(QStringLiteral("accountRow"));
    strip->setStyleSheet(
        QStringLiteral("QFrame#accountRow { background: %1; border: 1px solid %2; }")
            .arg(QLatin1String(STRIP_BG), QLatin1String(BORDER)));
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(10, 3, 6, 3);
    row->setSpacing(10);

    const std::string platform = platform_of(account);
    row->addWidget(row_label(strip, platform_label(platform), ui_font(10, true), ACCENT));
    QLabel* name = row_label(strip, row_name(account), F_SUB(), TEXT);
    name->setObjectName(QStringLiteral("accountName"));
    row->addWidget(name);
    row->addWidget(row_label(strip, "✅ 已登录", F_SMALL(), LOGGED_IN));
    row->addStretch(1);

    // "douyin" gets no such button, while a record without a platform does, because platform_of
    // turns it into "xhs".
    if (platform == "xhs") {
        auto* reauthorize = make_button(strip, QStringLiteral("重新授权"), ButtonStyle::Ghost);
        // Callback and record are captured by value: the references end with this call, but the
        // button lives on.
        QObject::connect(reauthorize, &QPushButton::clicked, strip,
                         [on_reauthorize, account] { on_reauthorize(account); });
        row->addWidget(reauthorize);
    }
    auto* remove = make_button(strip, QStringLiteral("删除"), ButtonStyle::Danger);
    QObject::connect(remove, &QPushButton::clicked, strip,
                     [on_delete, account] { on_delete(account); });
    row->addWidget(remove);
    return strip;
}

}  // namespace pelivo::desktop
