/*
 * Builds the about dialog at a fixed 523 x 306 pixel layout: a white band holds the name, the
 * product picture and the notices, and three link labels open the web site, the guide and the mail
 * address through the desktop's URL handlers when clicked. The release text is not known at
 * construction; showEvent fills it in through FormShow on each showing that the program asks for.
 */
#include "shared/UnitFrmAbout.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QShowEvent>

#include "core/UnitLibUtils.h"
#include "shared/MakerInfo.h"

TFrmAbout* FrmAbout = nullptr;

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // The event position is local to the label, so testing it against rect() ignores a release after
  // the pointer has left the label; an unset OnClick makes the click do nothing.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick)
    OnClick();
}

QImage MakeProductPicture() {
  // There is no border around the grid: three tiles plus the two lines between them, 3 × 32 + 2 ×
  // 3 = 102.
  constexpr int kTile = 32, kLine = 3, kSize = 3 * kTile + 2 * kLine;  // 102
  QImage image(kSize, kSize, QImage::Format_Indexed8);
  image.setColorTable({qRgb(0xFF, 0xFF, 0xFF), qRgb(0x80, 0x00, 0x00), qRgb(0x00, 0x80, 0x00)});
  // Index 0 is white; the tiles drawn below cover everything except the 3-pixel gaps.
  image.fill(0);  // white: the lines
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      const uint index = (row == 0 && col < 2) ? 1 : 2;  // maroon, else green
      // For col 1, x0 = 35, so the tile covers x 35 to 66 and x 32 to 34 stays white.
      const int x0 = col * (kTile + kLine), y0 = row * (kTile + kLine);
      for (int y = y0; y < y0 + kTile; ++y)
        for (int x = x0; x < x0 + kTile; ++x) image.setPixel(x, y, index);
    }
  }
  return image;
}

QUrl WebSiteUrl() { return QUrl(QString::fromUtf8(MakerWebSite)); }
QUrl GuideUrl() {
  // The guide path is joined to the site text with no separator added.
  return QUrl(QString::fromUtf8(MakerWebSite) + QString::fromUtf8(MakerGuidePath));
}
QUrl EmailUrl() { return QUrl(QStringLiteral("mailto:") + QString::fromUtf8(MakerEmail)); }

namespace {

QFont TahomaFont(int pixelSize, bool bold = false) {
  QFont f(QStringLiteral("Tahoma"));
  f.setPixelSize(pixelSize);
  f.setBold(bold);
  return f;
}

// A label at (x, y) that sizes itself to its text.
template <class TLabel = QLabel>
TLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int x, int y) {
  auto* l = new TLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->move(x, y);
  // The label is sized to the inherited font; a caller that changes the font afterwards must call
  // adjustSize again, as Label1, LblRelease and Label5 do.
  l->adjustSize();
  return l;
}

void MakeLink(TLinkLabel* l, bool bold) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0xFF));
  l->setPalette(p);
  if (bold) {
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
  }
  l->setCursor(Qt::PointingHandCursor);
  // Sized again because a bold font widens the text.
  l->adjustSize();
}

}  // namespace

TFrmAbout::TFrmAbout(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("FrmAbout"));
  setWindowTitle(QStringLiteral("About Vexilor..."));
  setFixedSize(523, 306);
  setFont(TahomaFont(11));
  QPalette pal = palette();
  // The dialog is painted in the palette's button colour; without auto-fill the colour set here
  // would not be drawn.
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);

  // The white band behind the texts and the picture.
  Shape1 = new QWidget(this);
  Shape1->setObjectName(QStringLiteral("Shape1"));
  Shape1->setGeometry(0, 0, 523, 169);
  QPalette white = Shape1->palette();
  white.setColor(QPalette::Window, Qt::white);
  Shape1->setPalette(white);
  Shape1->setAutoFillBackground(true);

  Label1 = MakeLabel(this, "Label1", QStringLiteral("Vexilor"), 24, 32);
  Label1->setFont(TahomaFont(17));
  Label1->adjustSize();

  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  // It has the picture's 102 x 102 size and ends at x 506, 17 pixels short of the right edge.
  Image1->setGeometry(404, 32, 102, 102);
  Image1->setPixmap(QPixmap::fromImage(MakeProductPicture()));

  Label2 = MakeLabel(this, "Label2", QStringLiteral("server monitoring"), 24, 50);
  Label3 = MakeLabel(this, "Label3", QStringLiteral("by ") + QString::fromUtf8(MakerName), 102, 38);

  LblRelease = MakeLabel(this, "LblRelease", QStringLiteral("release ...."), 24, 82);
  LblRelease->setFont(TahomaFont(14));
  LblRelease->adjustSize();

  Label5 = MakeLabel(this, "Label5", QString::fromUtf8(NoticeLine), 24, 117);
  Label5->setFont(TahomaFont(12));
  Label5->adjustSize();

  LblWebSite = MakeLabel<TLinkLabel>(this, "LblWebSite", QString::fromUtf8(MakerWebSite), 24, 270);
  MakeLink(LblWebSite, true);
  LblWebSite->OnClick = [this] { LblWebSiteClick(LblWebSite); };

  LblEmail = MakeLabel<TLinkLabel>(this, "LblEmail", QString::fromUtf8(MakerEmail), 412, 270);
  MakeLink(LblEmail, true);
  // With a wider font than the window was laid out for, the address would run
  // past the right edge: it then ends 24 pixels from it, as the web site
  // address begins 24 pixels from the left.
  if (LblEmail->geometry().right() >= 523 - 24) LblEmail->move(523 - 24 - LblEmail->width(), 270);
  LblEmail->OnClick = [this] { LblEmailClick(LblEmail); };

  Label8 = MakeLabel(this, "Label8", QString::fromUtf8(NoticeLine2), 24, 137);
  // A fixed width of 79 with right alignment keeps the last pixel of the text at x 102, whatever
  // its length.
  Label8->setGeometry(24, 137, 79, Label8->height());
  Label8->setAlignment(Qt::AlignRight | Qt::AlignTop);

  LblGuide = MakeLabel<TLinkLabel>(this, "LblGuide", QStringLiteral("Online user guide"), 24, 225);
  LblGuide->setFont(TahomaFont(16));
  MakeLink(LblGuide, false);
  LblGuide->OnClick = [this] { LblGuideClick(LblGuide); };

  // Centred on the screen.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

void TFrmAbout::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Spontaneous shows come from the window system, such as restoring a minimised window; only
  // shows made by the program refresh the release.
  if (!event->spontaneous()) FormShow(this);
}

void TFrmAbout::FormShow(QObject*) {
  LblRelease->setText(QStringLiteral("Release ") +
                      QString::fromStdString(GetVersionText(GetProgramPath())));
  LblRelease->adjustSize();
}

// The shell is never involved: the desktop's URL handlers open the links.
void TFrmAbout::LblWebSiteClick(QObject*) { QDesktopServices::openUrl(WebSiteUrl()); }
void TFrmAbout::LblGuideClick(QObject*) { QDesktopServices::openUrl(GuideUrl()); }
void TFrmAbout::LblEmailClick(QObject*) { QDesktopServices::openUrl(EmailUrl()); }
