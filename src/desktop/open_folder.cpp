#include "desktop/open_folder.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#else
#include <QProcess>
#include <QString>
#include <QStringList>
#endif

namespace pelivo::desktop {

void open_folder(const std::filesystem::path& folder) {
    try {
#ifdef _WIN32
        ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
        QProcess::startDetached(QStringLiteral("xdg-open"),
                                {QString::fromStdString(folder.string())});
#endif
    } catch (...) {
    }
}

}  // namespace pelivo::desktop
