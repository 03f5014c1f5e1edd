// Names for screen readers where Qt's own accessibility gives none of its
// own: on Linux a drop-down list is announced by its current entry, with
// the name a window set ignored. UiInstallAccessibleNames() makes every
// QComboBox that is not editable announce its accessible name (its entry
// while it has none), with its entry as its value.
#pragma once

void UiInstallAccessibleNames();
