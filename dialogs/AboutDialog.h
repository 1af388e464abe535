// The about window: product name, running version and links to the maker's
// web site, the online user guide and the maker's e-mail address.
#pragma once

#include <QDialog>
#include <QImage>
#include <QUrl>

class QLabel;
class QShowEvent;

// The product picture: a 3 x 3 grid of 32-pixel tiles with white lines of 3
// pixels between them, the first two tiles of the top row maroon, the other
// seven green; 102 x 102 pixels with a three-colour palette.
QImage makeProductPicture();

// "(c) <year> <holder>", the year being the build's.
QString noticeLine();

// The three links of the window.
QUrl webSiteUrl();
QUrl guideUrl();
QUrl emailUrl();

// Made once by a program and shown again at every request; the links open
// through the desktop's URL handlers.
class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AboutDialog(QWidget* parent = nullptr);

  QLabel* titleLabel() const { return m_titleLabel; }
  QLabel* pictureLabel() const { return m_pictureLabel; }
  QLabel* releaseLabel() const { return m_releaseLabel; }
  QLabel* webSiteLabel() const { return m_webSiteLabel; }
  QLabel* emailLabel() const { return m_emailLabel; }
  QLabel* guideLabel() const { return m_guideLabel; }
  QLabel* noticeLabel() const { return m_noticeLabel; }
  QLabel* licenceLabel() const { return m_licenceLabel; }

 protected:
  // Puts the running program's version into the release line at every showing.
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* m_band;  // the white band behind the texts and the picture
  QLabel* m_titleLabel;
  QLabel* m_pictureLabel;
  QLabel* m_subtitleLabel;
  QLabel* m_makerLabel;
  QLabel* m_releaseLabel;
  QLabel* m_noticeLabel;
  QLabel* m_editionLabel;
  QLabel* m_licenceLabel;
  QLabel* m_webSiteLabel;
  QLabel* m_emailLabel;
  QLabel* m_guideLabel;
};
