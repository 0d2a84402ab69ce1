/*
 * Gives buttons their look through one style sheet that selects on a dynamic property. make_button
 * stores the style's name in `buttonStyle`, and the selectors built by button_style_sheet match
 * that name, so the colours appear only when the sheet is set on the button, on a widget above it
 * or on the application. The names in style_name and button_style_sheet must agree letter for
 * letter.
 */
#include "desktop/button_styles.h"

#include <QApplication>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>

#include "desktop/palette.h"

namespace pelivo::desktop {
namespace {

const char* style_name(ButtonStyle style) {
    switch (style) {
        case ButtonStyle::Primary:
            return "Primary";
        case ButtonStyle::Ghost:
            return "Ghost";
        case ButtonStyle::Danger:
            return "Danger";
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return "Ghost";
}

// One style: normal, active (hovered or pressed) and disabled backgrounds.
QString one_style(const char* name, const char* background, const char* text, const char* active,
                  const char* disabled) {
    // The single name argument fills all four %1 places. The :disabled rule stands last because,
    // between selectors of equal weight, the later one wins.
    return QStringLiteral(
               "QPushButton[buttonStyle=\"%1\"] { background: %2; color: %3; border: none;"
               " padding: 7px 14px; }"
               "QPushButton[buttonStyle=\"%1\"]:hover, QPushButton[buttonStyle=\"%1\"]:pressed"
               " { background: %4; }"
               "QPushButton[buttonStyle=\"%1\"]:disabled { background: %5; }")
        .arg(QLatin1String(name), QLatin1String(background), QLatin1String(text),
             QLatin1String(active), QLatin1String(disabled));
}

}  // namespace

QString button_style_sheet() {
    return one_style("Primary", PRIMARY, "#ffffff", PRIMARY_DARK, PRIMARY_DISABLED) +
           one_style("Ghost", "#eef0f6", TEXT, "#e2e5ee", "#eef0f6") +
           one_style("Danger", "#ef4444", "#ffffff", "#dc2626", "#ef4444");
}

void select_flat_theme() {
    if (QApplication::style() &&
        QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) == 0) {
        return;
    }
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        // The application takes ownership of the style, so it is not deleted here.
        QApplication::setStyle(fusion);
    }
}

QPushButton* make_button(QWidget* parent, const QString& text, ButtonStyle style) {
    auto* button = new QPushButton(text, parent);
    // Property selectors are evaluated when the button is polished; changing the property on a
    // button already shown would need a fresh polish to become visible.
    button->setProperty("buttonStyle", QString::fromLatin1(style_name(style)));
    button->setFont(F_SUB());
    button->setFocusPolicy(Qt::NoFocus);  // no focus ring
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace pelivo::desktop
