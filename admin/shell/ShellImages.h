#pragma once
// The administrator's own small images, by their bitmap number: the 16 x 16
// images of the tree and the tabs, and the 24 x 24 images of the wizard's
// page list. Drawn once per number and kept.
#include <QIcon>

// The image of a bitmap number; none for numbers without one.
QIcon ShellImage(int bitmapId);
// The bitmap numbers that have an image.
const std::vector<int>& ShellImageIds();
