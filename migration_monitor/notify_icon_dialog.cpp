/*
 * Keeps a dialog's notification-area icon in m_nid, which SetTrayIcon and SetTrayTip fill piece by
 * piece and AddTrayIcon, ModifyTrayIcon or UpdateTrayTip hand to the shell. m_bIconAdded records
 * that the shell accepted the icon, and it gates every later shell call and the hiding on
 * minimise. WM_CREATE binds m_nid to the window before OnInitDialog can add the icon, and
 * WM_DESTROY removes it. The icon's callback messages open the popup held by CMenu or show the
 * dialog again.
 */
#include "migration_monitor/notify_icon_dialog.h"

#include <cstring>

#include "migration_monitor/resource_ids.h"
#include "platform/core/text.h"

BOOL CMenu::LoadMenu(UINT id) {
  DestroyMenu();
  m_hMenu = LoadMenuW(nullptr, MAKEINTRESOURCEW(id));
  return m_hMenu != nullptr;
}

void CMenu::DestroyMenu() {
  if (m_hMenu != nullptr) ::DestroyMenu(m_hMenu);
  m_hMenu = nullptr;
}

CNotifyIconDialog::CNotifyIconDialog(UINT templateId, HWND parent) : CDialog(templateId, parent) {
  std::memset(&m_nid, 0, sizeof m_nid);
  // The version 2 size tells the shell which layout of the structure it is given.
  m_nid.cbSize = NOTIFYICONDATAW_V2_SIZE;
  m_nid.hWnd = nullptr;
  m_nid.uID = kTrayIconId;
  // The callback flag is set from the start; NIF_ICON and NIF_TIP join only once an image or a tip
  // has been set.
  m_nid.uFlags = NIF_MESSAGE;
  m_nid.uCallbackMessage = WM_TRAY_NOTIFY;
  m_nid.hIcon = nullptr;
  m_nid.szTip[0] = 0;
}

HICON CNotifyIconDialog::SetTrayIcon(UINT id) {
  HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(id));
  if (icon != nullptr) {
    m_nid.hIcon = icon;
    m_nid.uFlags |= NIF_ICON;
  }
  return icon;
}

void CNotifyIconDialog::SetTrayTip(LPCWSTR tip) {
  CopyWide(WideView(tip), m_nid.szTip, 128);
  m_nid.uFlags |= NIF_TIP;
}

BOOL CNotifyIconDialog::AddTrayIcon() {
  if (m_bIconAdded) return FALSE;
  const BOOL added = Shell_NotifyIconW(NIM_ADD, &m_nid);
  if (added) m_bIconAdded = TRUE;
  return added;
}

BOOL CNotifyIconDialog::ModifyTrayIcon() {
  if (!m_bIconAdded) return FALSE;
  return Shell_NotifyIconW(NIM_MODIFY, &m_nid);
}

BOOL CNotifyIconDialog::UpdateTrayTip(LPCWSTR tip) {
  // The poll updates the tip on every tick; handing the shell the icon again each time would
  // have it take a new copy of the image each time.
  WCHAR shown[128];
  // Kept before SetTrayTip overwrites m_nid.szTip, so the old text can be compared with the new
  // one.
  CopyWide(WideView(m_nid.szTip), shown, 128);
  SetTrayTip(tip);
  if (!m_bIconAdded) return FALSE;
  // With the same text there is no shell call, and TRUE is right because the icon already shows
  // it.
  if (WideView(shown) == WideView(m_nid.szTip)) return TRUE;
  NOTIFYICONDATAW update = m_nid;
  update.uFlags = NIF_TIP;
  return Shell_NotifyIconW(NIM_MODIFY, &update);
}

BOOL CNotifyIconDialog::LoadTrayMenu(UINT id) { return m_menuTray.LoadMenu(id); }

void CNotifyIconDialog::ShowTrayMenu(int x, int y) {
  HMENU popup = m_menuTray.GetTrayPopup();
  if (popup == nullptr) return;
  SetMenuDefaultItem(popup, 0, TRUE);
  TrackPopupMenu(popup, TPM_LEFTALIGN | TPM_RIGHTBUTTON, x, y, 0, m_hWnd, nullptr);
}

BOOL CNotifyIconDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case WM_CREATE:
      // WM_CREATE arrives before WM_INITDIALOG, so m_nid names the window before OnInitDialog
      // calls AddTrayIcon.
      m_nid.hWnd = m_hWnd;
      m_nid.uID = kTrayIconId;
      *result = 0;
      return TRUE;
    case WM_DESTROY:
      // FALSE lets the default processing go on after the icon has been removed.
      if (m_nid.hWnd != nullptr && m_nid.uID > 0 && m_bIconAdded) Shell_NotifyIconW(NIM_DELETE, &m_nid);
      return FALSE;
    case WM_SYSCOMMAND:
      // Hidden, the dialog comes back only through the icon: without one it minimises as
      // any window does and stays in the task bar.
      if ((wParam & 0xFFF0) == SC_MINIMIZE && m_bIconAdded) {
        ShowWindow(m_hWnd, SW_HIDE);
        *result = 0;
        return TRUE;
      }
      return FALSE;
    case WM_COMMAND:
      if (LOWORD(wParam) == ID_SHOW_STATUS) {
        ShowWindow(m_hWnd, SW_SHOW);
        *result = 0;
        return TRUE;
      }
      break;
    case WM_TRAY_NOTIFY:
      // Callbacks carrying another icon id are swallowed without any action.
      if (wParam != kTrayIconId) return TRUE;
      if (lParam == WM_RBUTTONDOWN || lParam == WM_CONTEXTMENU) {
        POINT point{};
        GetCursorPos(&point);
        ShowTrayMenu(point.x, point.y);
      } else if (lParam == WM_LBUTTONDBLCLK) {
        ShowWindow(m_hWnd, SW_SHOW);
      }
      *result = 0;
      return TRUE;
  }
  return CDialog::OnMessage(message, wParam, lParam, result);
}
