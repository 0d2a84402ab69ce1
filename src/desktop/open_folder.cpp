/*
 * Hands the folder to the desktop's own opener, picked at compile time, and drops both its result
 * and any exception.
 */
#include "desktop/open_folder.h"

#ifdef _WIN32
// windows.h comes before the other Windows headers.
#include <windows.h>

#include <shellapi.h>
#else
#include <QProcess>
#include <QString>
#include <QStringList>
#endif

#include "common/path_text.h"

namespace pelivo::desktop {

void open_folder(const std::filesystem::path& folder) {
    try {
#ifdef _WIN32
        ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
        // Started detached, the opener can outlive this program; the path is a single argument, so
        // spaces need no quoting.
        QProcess::startDetached(QStringLiteral("xdg-open"),
                                {QString::fromStdString(common::path_to_utf8(folder))});
#endif
    } catch (...) {
    }
}

}  // namespace pelivo::desktop
