// The token helpers' PIN prompt and password prompt as the suite's dialogs:
// a deliverable with a desktop installs them once at start-up. Where no
// display can be reached the dialogs answer -1, which the helpers take as
// a cancel, as they do without a prompt.
#pragma once

// Puts DlgEnterPin and DlgEnterPwd into the host services, keeping the
// other services installed.
void DlgInstallPinPrompt();
