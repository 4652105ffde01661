// CDialog: a modal dialog built from a template of the executable, with its messages routed to
// virtual member functions. The small part of a dialog class library the monitor needs, over
// the window layer (platform/windows/windows.h). UI thread only.
#pragma once

#include "platform/windows/windows.h"

class CDialog {
 public:
  // `templateId`: the dialog template in the executable's resources.
  explicit CDialog(UINT templateId, HWND parent = nullptr);
  virtual ~CDialog() = default;
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Runs the dialog until EndDialog; returns its result, or -1 when the template cannot be
  // built.
  INT_PTR DoModal();

  // The dialog's window while it runs; nullptr before and after.
  HWND m_hWnd = nullptr;

 protected:
  // Every message of the dialog comes here first. Returns TRUE when handled and stores the
  // result for the sender in *result; FALSE leaves it to the default processing. The base
  // routes WM_INITDIALOG to OnInitDialog and WM_COMMAND IDOK / IDCANCEL (clicked, or
  // from a menu or an accelerator) to OnOK / OnCancel; only these end the dialog.
  virtual BOOL OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
  // The result is WM_INITDIALOG's (TRUE: the layer chooses the focus).
  virtual BOOL OnInitDialog() { return TRUE; }
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }

  void EndDialog(int result) { ::EndDialog(m_hWnd, result); }
  HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }

 private:
  static INT_PTR DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

  UINT m_nTemplateId;
  HWND m_hWndParent;
};
