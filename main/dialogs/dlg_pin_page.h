// The web page on whose behalf this thread asks for PINs, so that the PIN
// dialogs it shows meanwhile name it: a page that the allowed-servers list
// refuses could raise one just when the user expects the bank's. The
// plug-in object names its page around the commands it runs; the request
// itself passes through the token helpers, which know nothing of pages.
// Header only, so the plug-in object sets it without linking the dialogs.
#pragma once

#include <string>
#include <utility>

class CDlgPinPage {
 public:
  // An empty origin: no page that needs naming asks (an allowed page, a host
  // without a page). The innermost one holds.
  explicit CDlgPinPage(std::string origin) : origin_(std::move(origin)), outer_(current_) { current_ = this; }
  ~CDlgPinPage() { current_ = outer_; }
  CDlgPinPage(const CDlgPinPage&) = delete;
  CDlgPinPage& operator=(const CDlgPinPage&) = delete;

  // The page's origin as the user is shown it; empty when none asks here.
  static std::string Current() { return current_ != nullptr ? current_->origin_ : std::string(); }

 private:
  std::string origin_;
  CDlgPinPage* outer_;
  static inline thread_local CDlgPinPage* current_ = nullptr;
};
