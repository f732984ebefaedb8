// The start-up benchmark's second yardstick: a plain Qt Widgets window with the same widgets,
// texts and pictures as the launcher's selection window, with the same first-paint probe.
//
// Usage: same_content_window_bench <widget tree> <picture folder>
// The widget tree is what the launcher's first-paint probe wrote of its window on the same
// installation (VELQUOR_WIDGET_TREE_LOG); the pictures are read from the same files, each with
// the format its extension names, the folder listed once and its names found without regard to
// case. What the launcher draws itself (its background, icons) is drawn here at the same sizes.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QHash>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QTextStream>
#include <QWidget>
#include <cstdio>
#include <vector>

#include "launcher/windows/FirstPaintProbe.h"

namespace {

// A panel that draws its background picture in one go.
class PicturePanel : public QFrame {
  public:
    explicit PicturePanel(QWidget* parent) : QFrame(parent) {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    QPixmap picture;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawPixmap(0, 0, picture);
    }
};

QPixmap DrawnBackground(QSize size) {
    QPixmap pixmap(size);
    QPainter p(&pixmap);
    QLinearGradient wash(0, 0, 0, size.height());
    wash.setColorAt(0, QColor(0xEE, 0xF4, 0xFA));
    wash.setColorAt(0.12, Qt::white);
    wash.setColorAt(0.88, Qt::white);
    wash.setColorAt(1, QColor(0xDD, 0xE8, 0xF3));
    p.fillRect(pixmap.rect(), wash);
    return pixmap;
}

QPixmap DrawnIcon(int px) {
    QPixmap pixmap(px, px);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x00, 0x66, 0x99), px / 10.0 + 1));
    p.drawRect(QRectF(px * 0.15, px * 0.2, px * 0.7, px * 0.5));
    p.drawLine(QPointF(px * 0.5, px * 0.7), QPointF(px * 0.5, px * 0.85));
    return pixmap;
}

QByteArray FormatOf(const QString& file) {
    const QString ext = file.section('.', -1).toLower();
    if (ext == "jpg" || ext == "jpeg") return "jpeg";
    return ext.toLatin1();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    FirstPaintProbe::InstallIfAsked(app);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <widget tree> <picture folder>\n", argv[0]);
        return 2;
    }
    QFile treeFile(QString::fromLocal8Bit(argv[1]));
    if (!treeFile.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[2]));
    QHash<QString, QString> names;  // in capitals -> as stored
    for (const QString& name : folder.entryList(QDir::Files)) names.insert(name.toUpper(), name);
    QHash<QString, QPixmap> decoded;  // each file once, as the launcher keeps them
    auto picture = [&](const QString& name) {
        const QString stored = names.value(name.toUpper());
        if (stored.isEmpty()) return QPixmap();
        auto it = decoded.find(stored);
        if (it != decoded.end()) return *it;
        QImageReader reader(folder.filePath(stored), FormatOf(stored));
        reader.setAutoDetectImageFormat(false);
        return *decoded.insert(stored, QPixmap::fromImage(reader.read()));
    };

    QWidget window;
    window.setWindowIcon(QIcon(DrawnIcon(32)));
    std::vector<QWidget*> parents;  // by depth
    QTextStream in(&treeFile);
    in.setEncoding(QStringConverter::Utf8);
    while (!in.atEnd()) {
        const QStringList f = in.readLine().split('\t');
        if (f.size() < 15) continue;
        const int depth = f[0].toInt();
        const QString& kind = f[1];
        const QRect geometry(f[2].toInt(), f[3].toInt(), f[4].toInt(), f[5].toInt());
        const bool shown = f[6] == "1";
        const QString& file = f[11];
        const QString& text = f[14];
        QWidget* w = nullptr;
        if (depth == 0) {
            w = &window;
            window.setWindowTitle(QStringLiteral("Velquor - Steuererklärung"));
            window.setFixedSize(geometry.size());
        } else {
            QWidget* parent = parents.at(static_cast<std::size_t>(depth - 1));
            if (file == "background") {
                auto* panel = new PicturePanel(parent);
                panel->picture = DrawnBackground(geometry.size());
                w = panel;
            } else if (kind == "image" || kind == "label") {
                auto* label = new QLabel(parent);
                label->setTextFormat(Qt::PlainText);
                if (!text.isEmpty()) label->setText(text);
                if (kind == "image") label->setScaledContents(true);
                if (file == "drawn")
                    label->setPixmap(DrawnIcon(geometry.width()));
                else if (file != "-")
                    label->setPixmap(picture(file));
                w = label;
            } else if (kind == "button") {
                w = new QPushButton(text, parent);
            } else if (kind == "combo") {
                auto* combo = new QComboBox(parent);
                const QStringList items = text.split('|');
                for (int i = 1; i < items.size(); ++i) combo->addItem(items[i]);
                combo->setCurrentIndex(items[0].toInt());
                w = combo;
            } else if (kind == "frame") {
                w = new QFrame(parent);
            } else {
                w = new QWidget(parent);
            }
            w->setGeometry(geometry);
            if (!shown) w->hide();
        }
        QFont font = w->font();
        if (font.bold() != (f[7] == "1") || font.pointSize() != f[8].toInt() ||
            font.underline() != (f[9] == "1")) {
            font.setBold(f[7] == "1");
            if (f[8].toInt() > 0) font.setPointSize(f[8].toInt());
            font.setUnderline(f[9] == "1");
            w->setFont(font);
        }
        QPalette palette = w->palette();
        if (palette.color(QPalette::WindowText).name() != f[10] || f[12] != "-") {
            palette.setColor(QPalette::WindowText, QColor(f[10]));
            if (f[12] != "-") palette.setColor(QPalette::Window, QColor(f[12]));
            w->setPalette(palette);
        }
        if (f[12] != "-") w->setAutoFillBackground(true);
        if (f[13] != "-") w->setStyleSheet(f[13]);
        parents.resize(static_cast<std::size_t>(depth));
        parents.push_back(w);
    }
    window.show();
    return app.exec();
}
