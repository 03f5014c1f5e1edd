// Placing dialogs and their fonts: centring over the parent within the
// screen, and the enlarged bold font of headings.
#pragma once

#include <QFont>

#include "main/ui/dlg.h"

// Where a window goes when centred over its parent: halves rounded down, a
// negative left or top becomes 0, then the window is moved left to end at
// the screen's width and up to end 30 pixels above its height.
DlgPoint DlgCenterRect(const DlgRect& window, const DlgRect& parent, int screenWidth, int screenHeight);
// Moves the window there, keeping its size; a window without a parent
// stays where it is.
void DlgCenterWindow(WindowHandle window);

// A font height made larger by delta pixels: a negative (character) height
// more negative, a positive (cell) height larger.
int DlgEnlargedHeight(int height, int delta);
// Gives the window a bold copy of its font, delta pixels higher.
void DlgEnlargeFont(WindowHandle window, int delta);
QFont DlgGetFont(WindowHandle window);
void DlgSetFont(const QFont& font, WindowHandle window);
