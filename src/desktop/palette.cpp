/*
 * Builds the program's fonts from a family list that Qt tries in order, so an earlier installed
 * family wins.
 */
#include "desktop/palette.h"

#include <QStringList>

namespace pelivo::desktop {

QFont ui_font(int point_size, bool bold) {
    QFont font;
    font.setFamilies({QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Noto Sans SC"), QStringLiteral("WenQuanYi Micro Hei")});
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

}  // namespace pelivo::desktop
