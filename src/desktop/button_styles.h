#pragma once

#include <QString>

class QPushButton;
class QWidget;

// The three named button styles of the main window and its dialogs: flat,
// borderless, no focus ring, 14 px of inner space left and right, 7 above
// and below, in F_SUB.
namespace pelivo::desktop {

enum class ButtonStyle { Primary, Ghost, Danger };

// The style sheet that defines all three; set on a window, it styles every
// button below it that carries a style name.
QString button_style_sheet();

// Selects Fusion, the flat theme; a platform without it keeps its own.
void select_flat_theme();

// A button carrying `style`.
QPushButton* make_button(QWidget* parent, const QString& text, ButtonStyle style);

}  // namespace pelivo::desktop
