// The about window on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QTextDocument>
#include <QUrl>
#include <algorithm>
#include <vector>

#include "Version.h"
#include "dialogs/AboutDialog.h"
#include "desktop/MakerInfo.h"
#include "tests/support/QtTestSupport.h"

namespace {

using vxtest::UrlCatcher;

// Presses and releases the left button in the middle of a label, as a user
// clicking its text.
void click(QWidget* w) {
  const QPointF at = QRectF(w->rect()).center();
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

// The text a label shows, without its markup.
QString shownText(const QLabel* l) {
  QTextDocument doc;
  doc.setHtml(l->text());
  return doc.toPlainText();
}

}  // namespace

TEST(AboutDialog, CaptionSizeAndControlsInside) {
  AboutDialog d;
  EXPECT_EQ(d.windowTitle(), "About Vexilor");
  EXPECT_EQ(d.size(), QSize(523, 306));
  EXPECT_EQ(d.minimumSize(), d.maximumSize());  // not resizable
  EXPECT_EQ(d.titleLabel()->text(), "Vexilor");
  // The year and the licence are the package's.
  EXPECT_EQ(d.noticeLabel()->text(), QStringLiteral("\u00A9 ") + kCopyrightYear + " Tallomir");
  EXPECT_EQ(d.licenceLabel()->text(), "Free software under the MIT licence");
  // Every label shows its whole text inside the window.
  for (QLabel* l : d.findChildren<QLabel*>()) {
    SCOPED_TRACE(l->objectName().toStdString());
    EXPECT_TRUE(d.rect().contains(l->geometry())) << l->geometry().right();
  }
}

// The texts in the desktop's sans-serif family at the sizes of the layout.
TEST(AboutDialog, FontsAreTheDesktopsSansSerif) {
  AboutDialog d;
  const QString desktopFamily =
      QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family();
  const struct {
    QLabel* label;
    int pixels;
  } cases[] = {{d.titleLabel(), 17}, {d.releaseLabel(), 14}, {d.guideLabel(), 16},
               {d.webSiteLabel(), 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label->objectName().toStdString());
    const QFontInfo info(c.label->font());
    EXPECT_EQ(info.family(), desktopFamily);
    EXPECT_EQ(info.pixelSize(), c.pixels);
  }
  EXPECT_TRUE(d.webSiteLabel()->font().bold());
}

// The version line is built anew at every showing and never keeps its
// design-time text.
TEST(AboutDialog, ReleaseTextAtEveryShowing) {
  AboutDialog d;
  QLabel* release = d.releaseLabel();
  EXPECT_EQ(release->text(), "release ....");
  const QString expected = QStringLiteral("Release ") + QString::fromUtf8(kVersionText);
  for (int showing = 0; showing < 2; ++showing) {
    SCOPED_TRACE(showing);
    d.show();
    EXPECT_EQ(release->text(), expected);
    EXPECT_LE(release->geometry().right(), d.width());
    d.hide();
    release->setText(QStringLiteral("release ...."));
  }
}

// A click on each link's text reaches the desktop's URL handler with the
// maker's address.
TEST(AboutDialog, LinksOpenTheMakersAddresses) {
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
  QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &catcher, "open");
  AboutDialog d;
  d.show();
  EXPECT_EQ(shownText(d.webSiteLabel()), kMakerWebSite);
  EXPECT_EQ(shownText(d.emailLabel()), kMakerEmail);
  EXPECT_EQ(shownText(d.guideLabel()), "Online user guide");
  click(d.webSiteLabel());
  click(d.guideLabel());
  click(d.emailLabel());
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
  ASSERT_EQ(catcher.urls.size(), 3u);
  EXPECT_EQ(catcher.urls[0], QUrl(QString(kMakerWebSite)));
  EXPECT_EQ(catcher.urls[1], QUrl(QString(kMakerWebSite) + "/vexilor/guide"));
  EXPECT_EQ(catcher.urls[2], QUrl(QString("mailto:") + kMakerEmail));
}

// The links are blue text without an underline, as the rest of the texts.
TEST(AboutDialog, LinksAreBlueAndNotUnderlined) {
  AboutDialog d;
  d.show();
  for (QLabel* l : {d.webSiteLabel(), d.guideLabel(), d.emailLabel()}) {
    SCOPED_TRACE(l->objectName().toStdString());
    EXPECT_EQ(l->cursor().shape(), Qt::PointingHandCursor);
    const QImage shot = l->grab().toImage();
    int bluePixels = 0, longestBlueRow = 0;
    for (int y = 0; y < shot.height(); ++y) {
      int inRow = 0;
      for (int x = 0; x < shot.width(); ++x)
        if (shot.pixel(x, y) == qRgb(0, 0, 0xFF)) ++inRow;
      bluePixels += inRow;
      longestBlueRow = std::max(longestBlueRow, inRow);
    }
    EXPECT_GT(bluePixels, 0);
    EXPECT_LT(longestBlueRow, shot.width() / 2);  // an underline would span the text
  }
}

TEST(AboutDialog, ProductPicture) {
  const QImage p = makeProductPicture();
  ASSERT_EQ(p.size(), QSize(102, 102));
  EXPECT_EQ(p.colorCount(), 3);
  const QRgb white = qRgb(255, 255, 255), maroon = qRgb(0x80, 0, 0), green = qRgb(0, 0x80, 0);
  const struct {
    int x, y;
    QRgb colour;
  } cases[] = {
      {0, 0, maroon},    {31, 31, maroon}, {32, 0, white},  {34, 31, white},  {35, 0, maroon},
      {66, 31, maroon},  {67, 0, white},   {69, 0, white},  {70, 0, green},   {101, 31, green},
      {0, 32, white},    {0, 34, white},   {0, 35, green},  {50, 50, green},  {50, 67, white},
      {101, 101, green}, {67, 67, white},  {33, 80, white}, {36, 101, green},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(p.pixel(c.x, c.y), c.colour);
  }
  // The window shows it at (404, 32) on the white band.
  AboutDialog d;
  d.show();
  const QImage shot = d.grab().toImage();
  EXPECT_EQ(shot.pixel(404, 32), maroon);
  EXPECT_EQ(shot.pixel(505, 133), green);
  EXPECT_EQ(shot.pixel(400, 150), white);
}

