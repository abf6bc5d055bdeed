#pragma once
// openbox for the tests that need a window manager: started by the constructor, which returns
// once openbox manages new windows, and stopped at the end of the test.
#include "platform/process.h"

namespace kivo::testing {

class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  platform::ChildProcess child_;
};

}  // namespace kivo::testing
