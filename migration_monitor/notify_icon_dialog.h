// CNotifyIconDialog: a dialog with an icon in the notification area and a popup menu on that
// icon. Minimising hides the dialog; the tray menu's "Show Status" and a double click on the
// icon show it again. Where the shell refused the icon (no notification area), minimising
// minimises as usual. UI thread only.
#pragma once

#include "migration_monitor/dialog.h"

// Owns a loaded menu and destroys it.
class CMenu {
 public:
  CMenu() = default;
  ~CMenu() { DestroyMenu(); }
  CMenu(const CMenu&) = delete;
  CMenu& operator=(const CMenu&) = delete;

  // Loads menu `id` of the executable, replacing the one held. FALSE when it cannot be loaded.
  BOOL LoadMenu(UINT id);
  void DestroyMenu();
  // The first popup of the menu (belongs to the menu); nullptr when none is loaded.
  HMENU GetTrayPopup() const { return m_hMenu != nullptr ? GetSubMenu(m_hMenu, 0) : nullptr; }

 private:
  HMENU m_hMenu = nullptr;
};

class CNotifyIconDialog : public CDialog {
 public:
  CNotifyIconDialog(UINT templateId, HWND parent);

  // Loads icon `id`; on success it becomes the tray icon's image (m_nid.hIcon, NIF_ICON).
  // Returns the icon, or nullptr leaving m_nid unchanged.
  HICON SetTrayIcon(UINT id);
  // Copies `tip` into m_nid.szTip (cut to 127 characters) and sets NIF_TIP; the shell is told
  // only by AddTrayIcon or ModifyTrayIcon.
  void SetTrayTip(LPCWSTR tip);
  // Adds the icon once: the shell's answer, or FALSE when it was already added.
  BOOL AddTrayIcon();
  // Passes m_nid to the shell when the icon was added; FALSE otherwise.
  BOOL ModifyTrayIcon();
  // Sets the tip as SetTrayTip does and tells the shell the tip alone (NIF_TIP), when the icon
  // was added and the text differs from the one shown: the image and the callback stay. TRUE
  // when the icon shows `tip` afterwards.
  BOOL UpdateTrayTip(LPCWSTR tip);
  // Loads menu `id` into m_menuTray. FALSE when it cannot be loaded.
  BOOL LoadTrayMenu(UINT id);
  // Shows the first popup of m_menuTray at screen point (x, y), its first item the default;
  // the chosen command arrives at the dialog as WM_COMMAND.
  virtual void ShowTrayMenu(int x, int y);

 protected:
  BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

  BOOL m_bIconAdded = FALSE;
  CMenu m_menuTray;
  NOTIFYICONDATAW m_nid;
};
