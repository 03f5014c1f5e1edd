// Names for screen readers where Qt's own accessibility gives none of its
// own: on Linux a drop-down list is announced by its current entry, with
// the name a window set ignored. UiInstallAccessibleNames() makes every
// QComboBox with an accessible name announce that name, its entry as its
// value.
#pragma once

void UiInstallAccessibleNames();
