#pragma once

#include <string>
#include <string_view>

#include <QFont>
#include <QString>

// The colours and fonts every window of the program shares: the pairing
// window, the main window and its dialogs look like one program.
namespace pelivo::desktop {

inline constexpr const char* BG = "#f5f6fa";            // window and page background
inline constexpr const char* CARD = "#ffffff";          // cards and dialogs
inline constexpr const char* BORDER = "#e8e9f0";        // 1-pixel outlines
inline constexpr const char* TEXT = "#1f2333";          // main text
inline constexpr const char* TEXT_MUTED = "#8a8fa3";    // secondary text
inline constexpr const char* PRIMARY = "#ff2442";       // the main call to action
inline constexpr const char* PRIMARY_DARK = "#e01e3a";  // ... while hovered or pressed
inline constexpr const char* ACCENT = "#6366f1";  // accounts counter, hover border, platform labels
inline constexpr const char* SUCCESS = "#10b981";    // today counter, connected dot
inline constexpr const char* WARNING = "#f59e0b";    // pending counter
inline constexpr const char* HEADER_BG = "#1f2333";  // header band
inline constexpr const char* HEADER_FG = "#ffffff";  // header title

// Less common colours, named once here so the style sheets stay readable.
inline constexpr const char* HEADER_MUTED = "#7c8093";  // version and subtitle on the header
inline constexpr const char* ENTRY_BG = "#fafbfd";      // text entries and the task area
inline constexpr const char* PRIMARY_DISABLED = "#ffb3bf";
inline constexpr const char* STRIP_BG = "#f8f9fc";  // account rows, chooser cards
inline constexpr const char* FOOTER_BG = "#eceef4";
inline constexpr const char* DOT_IDLE = "#999";
inline constexpr const char* DOT_OFFLINE = "#ef4444";
inline constexpr const char* LOGGED_IN = "#16a34a";

// Every text of the program is set in Microsoft YaHei; where it is missing
// (Linux development machines) a CJK face of the same build stands in, so
// the windows keep their proportions.
QFont ui_font(int point_size, bool bold = false);

// The four named fonts of the main window.
inline QFont F_TITLE() {
    return ui_font(17, true);
}
inline QFont F_SUB() {
    return ui_font(11);
}
inline QFont F_SMALL() {
    return ui_font(9);
}
inline QFont F_NUM() {
    return ui_font(20, true);
}

// UTF-8 (the program's own strings) to Qt and back.
inline QString qs(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}
inline std::string u8(const QString& text) {
    return text.toStdString();
}

}  // namespace pelivo::desktop
