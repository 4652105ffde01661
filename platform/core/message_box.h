// Message boxes.
//
// In a process that has loaded the window layer (platform/windows), a box is a modal dialog on
// the screen. Elsewhere (services, command-line tools, no display) the caption and the text
// go to standard error, and the default button's result is returned at once, so that
// installation failures still reach the user.
// Safe from any thread.
#pragma once

#include "platform/core/handles.h"
#include "platform/core/types.h"

inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_OKCANCEL = 0x00000001;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
inline constexpr UINT MB_YESNOCANCEL = 0x00000003;
inline constexpr UINT MB_YESNO = 0x00000004;
inline constexpr UINT MB_RETRYCANCEL = 0x00000005;
inline constexpr UINT MB_CANCELTRYCONTINUE = 0x00000006;
inline constexpr UINT MB_ICONERROR = 0x00000010;
inline constexpr UINT MB_ICONQUESTION = 0x00000020;
inline constexpr UINT MB_ICONWARNING = 0x00000030;
inline constexpr UINT MB_ICONINFORMATION = 0x00000040;
inline constexpr UINT MB_DEFBUTTON1 = 0x00000000;
inline constexpr UINT MB_DEFBUTTON2 = 0x00000100;
inline constexpr UINT MB_DEFBUTTON3 = 0x00000200;
inline constexpr UINT MB_TYPEMASK = 0x0000000F;
inline constexpr UINT MB_ICONMASK = 0x000000F0;
inline constexpr UINT MB_DEFMASK = 0x00000F00;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int IDTRYAGAIN = 10;
inline constexpr int IDCONTINUE = 11;

// Shows `text` under `caption` (null: "Error") with the buttons and icon of `type`; returns
// the button chosen (IDOK, IDYES, ...), or 0 on failure (a box type above
// MB_CANCELTRYCONTINUE: last error ERROR_INVALID_PARAMETER).
// The console form writes "caption: text" as UTF-8 in one piece to standard error, and for a
// box with several buttons a line naming the answer; it returns the default button
// (MB_DEFBUTTON1..3; one beyond the box's buttons means the first).
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// The window layer's box; installed by that layer when it starts, null to return to the
// console form.
using MessageBoxHandler = int (*)(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
void SetMessageBoxHandler(MessageBoxHandler handler);
