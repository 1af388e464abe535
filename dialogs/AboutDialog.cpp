#include "dialogs/AboutDialog.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QShowEvent>

#include "Version.h"
#include "desktop/MakerInfo.h"
#include "render/BoardFrame.h"

QImage makeProductPicture() {
  // Tiles start every 35 pixels (32 + 3), at 0, 35 and 70, so the last ends at 102 and the white
  // lines lie at 32 to 34 and 67 to 69.
  constexpr int kTile = 32, kLine = 3, kSize = 3 * kTile + 2 * kLine;  // 102
  QImage image(kSize, kSize, QImage::Format_Indexed8);
  // Index 0 is white, 1 maroon, 2 green; setPixel below takes these indices, not colours.
  image.setColorTable({qRgb(0xFF, 0xFF, 0xFF), qRgb(0x80, 0x00, 0x00), qRgb(0x00, 0x80, 0x00)});
  image.fill(0);  // white: the lines
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      const uint index = (row == 0 && col < 2) ? 1 : 2;  // maroon, else green
      const int x0 = col * (kTile + kLine), y0 = row * (kTile + kLine);
      for (int y = y0; y < y0 + kTile; ++y)
        for (int x = x0; x < x0 + kTile; ++x) image.setPixel(x, y, index);
    }
  }
  return image;
}

QUrl webSiteUrl() { return QUrl(QString::fromUtf8(kMakerWebSite)); }
QUrl guideUrl() {
  // The guide path is appended to the web site text as is, so any slash between them comes from
  // one of the two constants.
  return QUrl(QString::fromUtf8(kMakerWebSite) + QString::fromUtf8(kMakerGuidePath));
}
QString noticeLine() {
  return QStringLiteral("\u00A9 %1 %2").arg(QString::fromUtf8(kCopyrightYear),
                                             QString::fromUtf8(kCopyrightHolder));
}
QUrl emailUrl() { return QUrl(QStringLiteral("mailto:") + QString::fromUtf8(kMakerEmail)); }

namespace {

// The window's fixed size; every position below is in pixels inside it.
constexpr int kWidth = 523, kHeight = 306;

// A label at (x, y) that sizes itself to its text.
QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, int x, int y) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->move(x, y);
  // Sized for the font the label has now; callers that change the font afterwards size it again.
  l->adjustSize();
  return l;
}

// A label at (x, y) whose whole text is a link to `url`: blue and not
// underlined, with the hand cursor over all of it. A click opens the URL
// through the desktop's URL handlers; the shell is never involved.
QLabel* makeLink(QWidget* parent, const char* name, const QString& text, const QUrl& url,
                 const QFont& font, int x, int y) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextFormat(Qt::RichText);
  // The URL, fully encoded, and the text are both HTML-escaped, so a quote or ampersand in either
  // cannot break the markup.
  l->setText(QStringLiteral("<a href=\"%1\" style=\"color:#0000ff; text-decoration:none\">%2</a>")
                 .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), text.toHtmlEscaped()));
  l->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  l->setOpenExternalLinks(true);
  l->setFont(font);
  l->setCursor(Qt::PointingHandCursor);
  l->move(x, y);
  l->adjustSize();
  return l;
}

}  // namespace

// The fixed-size hint together with setFixedSize keeps the window at one size; no minimise or
// maximise hint is given.
AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("AboutDialog"));
  setWindowTitle(QStringLiteral("About Vexilor"));
  setFixedSize(kWidth, kHeight);
  setFont(sansSerifFont(11));
  QPalette pal = palette();
  // The window takes the palette's button colour; the band paints white over its top part.
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);

  m_band = new QWidget(this);
  m_band->setObjectName(QStringLiteral("band"));
  // 169 high: it covers the title, the picture (32 to 134), the notice (117) and the edition line
  // (137), and ends above the licence line at 185.
  m_band->setGeometry(0, 0, kWidth, 169);
  QPalette white = m_band->palette();
  white.setColor(QPalette::Window, Qt::white);
  m_band->setPalette(white);
  m_band->setAutoFillBackground(true);

  m_titleLabel = makeLabel(this, "titleLabel", QStringLiteral("Vexilor"), 24, 32);
  m_titleLabel->setFont(sansSerifFont(17));
  // Sized again, as makeLabel sized it for the dialog's 11-point font.
  m_titleLabel->adjustSize();

  m_pictureLabel = new QLabel(this);
  m_pictureLabel->setObjectName(QStringLiteral("pictureLabel"));
  // 102 x 102 matches makeProductPicture, so the pixmap is shown unscaled; it ends at x 506, 17
  // pixels from the right edge.
  m_pictureLabel->setGeometry(404, 32, 102, 102);
  m_pictureLabel->setPixmap(QPixmap::fromImage(makeProductPicture()));

  m_subtitleLabel = makeLabel(this, "subtitleLabel", QStringLiteral("server monitoring"), 24, 50);
  m_makerLabel =
      makeLabel(this, "makerLabel", QStringLiteral("by ") + QString::fromUtf8(kMakerName), 102, 38);

  // A placeholder; showEvent writes the real version in.
  m_releaseLabel = makeLabel(this, "releaseLabel", QStringLiteral("release ...."), 24, 82);
  m_releaseLabel->setFont(sansSerifFont(14));
  m_releaseLabel->adjustSize();

  m_noticeLabel = makeLabel(this, "noticeLabel", noticeLine(), 24, 117);
  m_noticeLabel->setFont(sansSerifFont(12));
  m_noticeLabel->adjustSize();

  m_webSiteLabel = makeLink(this, "webSiteLabel", QString::fromUtf8(kMakerWebSite), webSiteUrl(),
                            sansSerifFont(11, QFont::Bold), 24, 270);

  m_emailLabel = makeLink(this, "emailLabel", QString::fromUtf8(kMakerEmail), emailUrl(),
                          sansSerifFont(11, QFont::Bold), 412, 270);
  // With a wider font than the window was laid out for, the address would run
  // past the right edge: it then ends 24 pixels from it, as the web site
  // address begins 24 pixels from the left.
  if (m_emailLabel->geometry().right() >= kWidth - 24)
    m_emailLabel->move(kWidth - 24 - m_emailLabel->width(), 270);

  m_editionLabel = makeLabel(this, "editionLabel", QString::fromUtf8(kEditionLine), 24, 137);
  // Width fixed at 79 and right-aligned, so a short text ends at the label's right edge, x 103.
  m_editionLabel->setGeometry(24, 137, 79, m_editionLabel->height());
  m_editionLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);

  m_licenceLabel = makeLabel(this, "licenceLabel", QString::fromUtf8(kLicenceLine), 24, 185);

  m_guideLabel = makeLink(this, "guideLabel", QStringLiteral("Online user guide"), guideUrl(),
                          sansSerifFont(16), 24, 225);

  // Centred on the screen.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // With no primary screen the window stays where the system puts it; availableGeometry leaves
    // out panels and docks.
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

void AboutDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Spontaneous shows come from the window system, such as a restore from minimised; only a show
  // the program asks for rewrites the line.
  if (event->spontaneous()) return;
  m_releaseLabel->setText(QStringLiteral("Release ") + QString::fromUtf8(kVersionText));
  // Resized to fit the new text, which the placeholder's size need not hold.
  m_releaseLabel->adjustSize();
}
