// Window handles and the widgets they stand for. A handle names a widget
// only when that widget exists in this process: a handle from outside (a
// plug-in host's parent window, a stale one) is never dereferenced.
#pragma once

#include "platform/ui.h"

class QWidget;

// The live widget of a handle, else null. UI thread only.
QWidget* UiWidget(WindowHandle handle);
WindowHandle UiHandle(const QWidget* widget);

// The product's large and small icons on the window, when there are any.
void UiSetBrandIcons(QWidget* window);
