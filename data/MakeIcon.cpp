// Writes the product picture as a square PNG of the given size, for the
// application icon: make-icon FILE SIZE.
#include <QImage>
#include <cstdio>
#include <cstdlib>

#include "dialogs/AboutDialog.h"

int main(int argc, char** argv) {
  const int size = argc == 3 ? std::atoi(argv[2]) : 0;
  if (size < 16 || size > 1024) {
    std::fprintf(stderr, "usage: make-icon FILE SIZE (16 to 1024)\n");
    return 2;
  }
  const QImage icon = makeProductPicture()
                          .convertToFormat(QImage::Format_RGB32)
                          .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (!icon.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "make-icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
