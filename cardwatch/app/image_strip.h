// The card tool's seven 16 x 16 node images, drawn as one 112 x 16 strip
// on magenta, which is their transparent colour.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <vector>

namespace cardwatch {

enum NodeImage {
  kImageReaderEmpty = 0,
  kImageReaderWithCard = 1,
  kImagePublicKey = 2,
  kImagePrivateKey = 3,
  kImageCertificate = 4,
  kImageData = 5,
  kImageSecretKey = 6,
  kImageCount = 7,
};

// The strip itself, magenta where it is transparent.
QPixmap ImageStrip();
// The strip cut into its images, magenta masked out.
std::vector<QIcon> ImageList();

}  // namespace cardwatch
