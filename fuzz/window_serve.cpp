// The window layer's requests as a window's process serves them: each input is a request
// frame's body, decoded and served against the windows of a real dialog (the window layer's
// test dialog, a control of each kind) on Qt's offscreen platform. Requests are served on the
// UI thread while a dialog runs, so the fuzzer runs inside the dialog, from its WM_INITDIALOG.
// The request's window is one of the dialog's, chosen by the handle modulo their count.
#include <QCoreApplication>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/temp_root.h"
#include "platform/windows/internal.h"

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*callback)(const std::uint8_t*, std::size_t));

namespace {

int gArgc = 0;
char** gArgv = nullptr;
std::vector<HWND> gWindows;

int ServeOne(const std::uint8_t* data, std::size_t size) {
  win::Request request;
  if (!win::DecodeRequest(data, size, &request)) return 0;
  request.hwnd = reinterpret_cast<std::uintptr_t>(gWindows[request.hwnd % gWindows.size()]);
  const win::Response response = win::Serve(request);
  win::Response decoded;
  const std::vector<std::uint8_t> answer = win::EncodeResponse(response);
  if (!win::DecodeResponse(answer.data(), answer.size(), &decoded)) std::abort();  // what is served must read
  // What the request posted is delivered before the next one.
  QCoreApplication::sendPostedEvents();
  return 0;
}

INT_PTR Proc(HWND dialog, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      gWindows.push_back(dialog);
      for (const int id : {10, 11, 12, 13, 14, 15, 16, 1000, 1001, 2})
        if (HWND item = GetDlgItem(dialog, id)) gWindows.push_back(item);
      std::exit(LLVMFuzzerRunDriver(&gArgc, &gArgv, ServeOne));
    case WM_COMMAND:
    case WM_CLOSE: return TRUE;  // nothing a request clicks or sends ends the dialog
    default: return FALSE;
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  fuzz::UseTempRoot();
  gArgc = argc;
  gArgv = argv;
  DialogBoxParamW(nullptr, MAKEINTRESOURCEW(200), nullptr, Proc, 0);
  return 1;  // the dialog ended before the fuzzer: nothing was fuzzed
}
