// The reference for the idle footprint: a bare Qt Widgets window, shown and
// then hidden, with nothing else in the process. Measured in the same run
// and on the same display as Pelivo, so the ratio is what counts.
#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.resize(680, 780);
    window.show();
    // Hidden like Pelivo's window during the measurement.
    QTimer::singleShot(1000, &window, [&window] { window.hide(); });
    return QApplication::exec();
}
