// The about window: product name, running version and links to the maker's
// web site, the online user guide and the maker's e-mail address.
#pragma once

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QUrl>
#include <functional>

class QShowEvent;
class QMouseEvent;

// A label that answers a click of the left mouse button.
class TLinkLabel : public QLabel {
 public:
  using QLabel::QLabel;
  std::function<void()> OnClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// The product picture: a 3 x 3 grid of 32-pixel tiles with white lines of 3
// pixels between them, the first two tiles of the top row maroon, the other
// seven green; 102 x 102 pixels with a three-colour palette.
QImage MakeProductPicture();

// The three links of the window.
QUrl WebSiteUrl();
QUrl GuideUrl();
QUrl EmailUrl();

class TFrmAbout : public QDialog {
 public:
  explicit TFrmAbout(QWidget* parent = nullptr);

  QWidget* Shape1;
  QLabel* Label1;
  QLabel* Image1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* LblRelease;
  QLabel* Label5;
  TLinkLabel* LblWebSite;
  TLinkLabel* LblEmail;
  QLabel* Label8;
  TLinkLabel* LblGuide;

  // Runs at every showing: puts the running program's version into LblRelease.
  void FormShow(QObject* Sender);
  void LblWebSiteClick(QObject* Sender);
  void LblGuideClick(QObject* Sender);
  void LblEmailClick(QObject* Sender);

 protected:
  void showEvent(QShowEvent* event) override;
};

// The program's one about window, made at start-up and reused for every showing.
extern TFrmAbout* FrmAbout;
