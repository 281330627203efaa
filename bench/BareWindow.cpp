// The peer of the start-up and peak-memory figures: the least a Qt Widgets program does to show
// one window of the main window's size. With the argument "text" the window also shows one line
// of text, which makes the toolkit load its fonts before the window appears, as any window with
// captions must.
#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <cstring>

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle("Bare window");
    if (argc > 1 && std::strcmp(argv[1], "text") == 0) {
        auto *label = new QLabel("Sample Rate: 4000000 Hz", &window);
        label->setGeometry(0, 0, 256, 24);
    }
    window.resize(256, 192);
    window.show();
    return QApplication::exec();
}
