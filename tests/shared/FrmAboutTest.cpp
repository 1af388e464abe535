// The about window on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QMouseEvent>
#include <QUrl>

#include "shared/MakerInfo.h"
#include "shared/UnitFrmAbout.h"

namespace {

// Receives the URLs that the window asks the desktop to open.
class TUrlCatcher : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> Urls;
 public slots:
  void Open(const QUrl& url) { Urls.push_back(url); }
};

void Click(QWidget* w) {
  const QPointF at(2, 2);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

}  // namespace

TEST(FrmAbout, CaptionSizeAndControlsInside) {
  TFrmAbout f;
  EXPECT_EQ(f.windowTitle(), "About Vexilor...");
  EXPECT_EQ(f.size(), QSize(523, 306));
  EXPECT_EQ(f.minimumSize(), f.maximumSize());  // not resizable
  EXPECT_EQ(f.Label1->text(), "Vexilor");
  // Every label shows its whole text inside the window.
  for (QLabel* l : f.findChildren<QLabel*>()) {
    SCOPED_TRACE(l->objectName().toStdString());
    EXPECT_TRUE(f.rect().contains(l->geometry())) << l->geometry().right();
  }
}

// The version line is built anew at every showing and never keeps its
// design-time text.
TEST(FrmAbout, ReleaseTextAtEveryShowing) {
  TFrmAbout f;
  EXPECT_EQ(f.LblRelease->text(), "release ....");
  const QString expected = QStringLiteral("Release " VEXILOR_VERSION_TEXT);
  for (int showing = 0; showing < 2; ++showing) {
    SCOPED_TRACE(showing);
    f.show();
    EXPECT_EQ(f.LblRelease->text(), expected);
    EXPECT_LE(f.LblRelease->geometry().right(), f.width());
    f.hide();
    f.LblRelease->setText(QStringLiteral("release ...."));
  }
}

TEST(FrmAbout, LinksOpenTheMakersAddresses) {
  TUrlCatcher catcher;
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "Open");
  QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &catcher, "Open");
  TFrmAbout f;
  f.show();
  EXPECT_EQ(f.LblWebSite->text(), MakerWebSite);
  EXPECT_EQ(f.LblEmail->text(), MakerEmail);
  Click(f.LblWebSite);
  Click(f.LblGuide);
  Click(f.LblEmail);
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
  ASSERT_EQ(catcher.Urls.size(), 3u);
  EXPECT_EQ(catcher.Urls[0], QUrl(QString(MakerWebSite)));
  EXPECT_EQ(catcher.Urls[1], QUrl(QString(MakerWebSite) + "/vexilor/guide"));
  EXPECT_EQ(catcher.Urls[2], QUrl(QString("mailto:") + MakerEmail));
}

TEST(FrmAbout, ProductPicture) {
  const QImage p = MakeProductPicture();
  ASSERT_EQ(p.size(), QSize(102, 102));
  EXPECT_EQ(p.colorCount(), 3);
  const QRgb white = qRgb(255, 255, 255), maroon = qRgb(0x80, 0, 0), green = qRgb(0, 0x80, 0);
  const struct {
    int X, Y;
    QRgb Colour;
  } cases[] = {
      {0, 0, maroon},    {31, 31, maroon}, {32, 0, white},  {34, 31, white},  {35, 0, maroon},
      {66, 31, maroon},  {67, 0, white},   {69, 0, white},  {70, 0, green},   {101, 31, green},
      {0, 32, white},    {0, 34, white},   {0, 35, green},  {50, 50, green},  {50, 67, white},
      {101, 101, green}, {67, 67, white},  {33, 80, white}, {36, 101, green},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.X) + "," + std::to_string(c.Y));
    EXPECT_EQ(p.pixel(c.X, c.Y), c.Colour);
  }
  // The window shows it at (404, 32) on the white band.
  TFrmAbout f;
  f.show();
  const QImage shot = f.grab().toImage();
  EXPECT_EQ(shot.pixel(404, 32), maroon);
  EXPECT_EQ(shot.pixel(505, 133), green);
  EXPECT_EQ(shot.pixel(400, 150), white);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

#include "FrmAboutTest.moc"
