// Identifiers of the monitor's resources (resources/Shiftwatch.resources) and controls.
#pragma once

#include "platform/core/types.h"

// Templates, menu and icon.
inline constexpr UINT IDD_ABOUTBOX = 100;
// The template of the status dialog that the application runs modally.
inline constexpr UINT IDD_SHIFTWATCH_DIALOG = 102;
// Also serves as the dialog's big and small icon and as the tray icon's image.
inline constexpr UINT IDR_MAINFRAME = 128;  // the application icon
// Its first popup is the tray menu; that popup also carries IDC_PAUSE and IDC_RESUME, which
// SetCommandState enables or greys along with the buttons.
inline constexpr UINT IDR_TRAYMENU = 129;

// Controls of the status dialog.
inline constexpr int IDC_PAUSE = 1000;
inline constexpr int IDC_RESUME = 1001;
inline constexpr int IDC_WAIT_TEXT = 1002;
inline constexpr int IDC_TOTAL = 1004;
inline constexpr int IDC_PROGRESS = 1005;
inline constexpr int IDC_COPIED = 1007;
inline constexpr int IDC_REMAINING = 1008;
inline constexpr int IDC_TARGET_DISK = 1009;
inline constexpr int IDC_ICON = 1010;
inline constexpr int IDC_SOURCE_DISK = 1011;
inline constexpr int IDC_PERCENT = 1013;
// Gets the default GUI font at start-up.
inline constexpr int IDC_LOG = 1014;
inline constexpr int IDC_CANCEL_CURRENT = 1015;
// The status dialog swallows this control's TCN_SELCHANGE.
inline constexpr int IDC_FRAME_TAB = 1016;

// Commands of the tray menu and the system menu.
inline constexpr UINT ID_SHOW_STATUS = 32776;
// OnMessage masks off the low four bits of a system command before comparing, so this value keeps
// those bits zero.
inline constexpr UINT IDM_ABOUTBOX = 0x0010;

// The tray icon.
inline constexpr UINT kTrayIconId = 101;
// The shell sends this message with kTrayIconId in wParam and the mouse message in lParam.
inline constexpr UINT WM_TRAY_NOTIFY = 0x0401;  // WM_USER + 1

// The poll timer.
inline constexpr UINT_PTR kPollTimerId = 1;
inline constexpr UINT kPollPeriodMs = 3000;

// String table.
inline constexpr UINT IDS_ABOUTBOX = 101;
// The tip the icon starts with.
inline constexpr UINT IDS_TRAY_TIP = 103;
inline constexpr UINT IDS_TASK_COMPLETED = 32777;
inline constexpr UINT IDS_CLOSE_LABEL = 32779;
inline constexpr UINT IDS_CONFIRM_CANCEL_ALL = 32780;
inline constexpr UINT IDS_CLOSE_PROMPT = 32782;
inline constexpr UINT IDS_TIP_PROGRESS = 32785;
inline constexpr UINT IDS_NO_DATA = 32787;
inline constexpr UINT IDS_TASK_HEADER = 32788;
inline constexpr UINT IDS_STARTED = 32789;
inline constexpr UINT IDS_PAUSED = 32790;
inline constexpr UINT IDS_RESUMED = 32791;
inline constexpr UINT IDS_COMPLETED = 32792;
inline constexpr UINT IDS_FAILED = 32793;
inline constexpr UINT IDS_CANCELLED = 32794;
inline constexpr UINT IDS_TOTAL_MOVED = 32795;
inline constexpr UINT IDS_SEPARATOR = 32796;
inline constexpr UINT IDS_CONFIRM_CANCEL_CURRENT = 32797;
// Replaces the Cancel button's text when the request holds a single task.
inline constexpr UINT IDS_CANCEL_LABEL = 32798;
inline constexpr UINT IDS_RESUME_FAILED = 32799;
inline constexpr UINT IDS_PAUSE_FAILED = 32800;
inline constexpr UINT IDS_CANCEL_FAILED = 32801;
inline constexpr UINT IDS_TARGET_DISK = 32802;
inline constexpr UINT IDS_SOURCE_REMOVED = 32803;
inline constexpr UINT IDS_ERROR_NOT_FOUND = 32804;
// Logged when ReadRequest refuses what came through the pipe.
inline constexpr UINT IDS_START_ERROR = 32805;
inline constexpr UINT IDS_STATUS_REQUESTED = 32806;
inline constexpr UINT IDS_CANCELLED_ALL = 32807;
inline constexpr UINT IDS_CANCELLED_ELSEWHERE = 32808;
