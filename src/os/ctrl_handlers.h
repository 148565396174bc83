// The process's list of console control handlers, as both platform files keep it behind
// SetConsoleCtrlHandler: entries are added in front and taken off newest first, and a signal
// calls them newest first until one takes it. What the system does around the list (start a
// listener, install one handler of the layer's own) each platform file passes in. For the
// platform files only; no system header is included here.
#pragma once

#include <algorithm>

#include "os.h"

namespace Os {

// Lock: a type with lock() and unlock(), which guards the list. It is never held while a
// handler runs, so that a handler that halts the program does not keep the next signal's thread
// from reading the list.
template <class Lock>
class CtrlHandlerList {
 public:
  static constexpr CARD32 maxHandlers = 16;
  // The platform's error codes for a null or unknown handler and for a full list.
  struct Errors {
    CARD32 invalid, full;
  };

  // Adds h in front of the list, or takes its newest entry off; 0 or an error. first runs
  // before an entry goes into an empty list and returns 0 or an error (nothing is added then);
  // last runs when the last entry has been taken off. Both run under the lock.
  template <class First, class Last>
  CARD32 Change(HandlerRoutine h, bool add, Errors err, First first, Last last) {
    lock_.lock();
    CARD32 e = 0;
    if (h == nullptr) {
      e = err.invalid;
    } else if (add) {
      if (n_ == maxHandlers)
        e = err.full;
      else if (n_ == 0)
        e = first();
      if (e == 0) handlers_[n_++] = h;
    } else {
      CARD32 i = n_;
      while (i > 0 && handlers_[i - 1] != h) --i;
      if (i == 0) {
        e = err.invalid;
      } else {
        for (; i < n_; ++i) handlers_[i - 1] = handlers_[i];
        if (--n_ == 0) last();
      }
    }
    lock_.unlock();
    return e;
  }

  // Calls the handlers with the signal type ct, newest first, until one returns nonzero; true
  // when one did. They run on a copy of the list, without the lock.
  bool Dispatch(CARD32 ct) {
    HandlerRoutine hs[maxHandlers];
    lock_.lock();
    const CARD32 n = n_;
    std::copy(handlers_, handlers_ + n, hs);
    lock_.unlock();
    for (CARD32 i = n; i-- > 0;)
      if (hs[i](ct) != 0) return true;
    return false;
  }

 private:
  Lock lock_;
  HandlerRoutine handlers_[maxHandlers] = {};  // oldest first
  CARD32 n_ = 0;
};

}  // namespace Os
