#include "migration_monitor/dialog.h"

namespace {

// The object whose dialog DialogBoxParamW is building: its first messages (WM_CREATE) arrive
// before WM_INITDIALOG brings the init parameter.
thread_local CDialog* t_creating = nullptr;

}  // namespace

CDialog::CDialog(UINT templateId, HWND parent) : m_nTemplateId(templateId), m_hWndParent(parent) {}

INT_PTR CDialog::DoModal() {
  CDialog* const outer = t_creating;
  t_creating = this;
  const INT_PTR result = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(m_nTemplateId), m_hWndParent, &DialogProc,
                                         reinterpret_cast<LPARAM>(this));
  t_creating = outer;
  m_hWnd = nullptr;
  return result;
}

BOOL CDialog::OnMessage(UINT message, WPARAM wParam, LPARAM, LRESULT* result) {
  if (message == WM_INITDIALOG) {
    *result = OnInitDialog();
    return TRUE;
  }
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    // A click, a menu item (0) or an accelerator (1) is the command. Any other notification is
    // not, and is still kept from the default processing, which would end the dialog behind
    // OnOK's and OnCancel's back.
    if (HIWORD(wParam) == BN_CLICKED || HIWORD(wParam) == 1) {
      if (LOWORD(wParam) == IDOK) OnOK();
      else OnCancel();
    }
    return TRUE;
  }
  return FALSE;
}

INT_PTR CDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
  if (self == nullptr) {
    self = t_creating;
    if (self == nullptr) return FALSE;
    t_creating = nullptr;  // a nested dialog of this one gets its own
    self->m_hWnd = dialog;
    SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
  }
  LRESULT result = 0;
  if (!self->OnMessage(message, wParam, lParam, &result)) return FALSE;
  if (message == WM_INITDIALOG) return result;
  SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
  return TRUE;
}
