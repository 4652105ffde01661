// The platform library's core forwards MessageBoxW to the window layer's box once the layer
// runs. A core that does not carry MessageBoxW yet leaves the program without it: this weak
// definition sends the monitor's boxes to the layer's box directly, which is where the core
// would send them (the monitor always has its UI thread when it shows one).
#include "platform/windows/windows.h"

namespace win {
int ShowMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
}  // namespace win

__attribute__((weak)) int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  return win::ShowMessageBox(owner, text, caption, type);
}
