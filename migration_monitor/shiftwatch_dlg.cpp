#include "migration_monitor/shiftwatch_dlg.h"

#include "migration_monitor/resource_ids.h"
#include "migration_monitor/texts.h"

CAboutDlg::CAboutDlg(HWND parent) : CDialog(IDD_ABOUTBOX, parent) {}

CShiftwatchDlg::CShiftwatchDlg(HWND parent) : CNotifyIconDialog(IDD_SHIFTWATCH_DIALOG, parent) {
  m_hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(IDR_MAINFRAME));
}

CShiftwatchDlg::~CShiftwatchDlg() {
  m_pPool.reset();
  m_pServer.reset();
}

BOOL CShiftwatchDlg::OnInitDialog() {
  CNotifyIconDialog::OnInitDialog();

  // The About entry of the system menu.
  const std::u16string about = LoadText(IDS_ABOUTBOX);
  if (HMENU sysMenu = GetSystemMenu(m_hWnd, FALSE); sysMenu != nullptr && !about.empty()) {
    AppendMenuW(sysMenu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(sysMenu, MF_STRING, IDM_ABOUTBOX, about.c_str());
  }

  SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

  // The tray icon is there from now on, until the window goes.
  SetTrayIcon(IDR_MAINFRAME);
  LoadTrayMenu(IDR_TRAYMENU);
  SetTrayTip(LoadText(IDS_TRAY_TIP).c_str());
  AddTrayIcon();

  SendDlgItemMessageW(m_hWnd, IDC_LOG, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);

  if (!ReadRequest()) {
    // No request: there is no pool to pause, resume or cancel; Cancel All only closes.
    SetCommandState(IDC_PAUSE, IDC_PAUSE, FALSE);
    SetCommandState(IDC_RESUME, IDC_RESUME, FALSE);
    EnableWindow(GetDlgItem(IDC_CANCEL_CURRENT), FALSE);
    return TRUE;
  }

  if (m_pRequest->nTaskCount == 1) {
    EnableWindow(GetDlgItem(IDC_CANCEL_CURRENT), FALSE);
    SetDlgItemTextW(m_hWnd, IDCANCEL, LoadText(IDS_CANCEL_LABEL).c_str());
  }
  SetDlgItemTextW(m_hWnd, IDC_TARGET_DISK, FormatText(LoadText(IDS_TARGET_DISK), {m_pRequest->nTargetDisk}).c_str());

  if (ConnectStorage() != 0) return TRUE;

  ComPtr<IPoolList> poolList;
  m_hrLast = m_pServer->GetPoolList(poolList.put());
  if (m_hrLast != 0 || !poolList) {
    StartupFailure();
    return TRUE;
  }
  UniqueVariant poolName;
  poolName->vt = VT_BSTR;
  poolName->bstrVal = SysAllocString(m_pRequest->szPoolName);
  UniqueVariant pool;
  m_hrLast = poolList->GetPool(poolName.get(), pool.get());
  if (m_hrLast != 0) {
    StartupFailure();
    return TRUE;
  }
  IUnknown* object = (pool->vt == VT_UNKNOWN || pool->vt == VT_DISPATCH) ? pool->punkVal : nullptr;
  m_pPool.reset();
  if (object != nullptr) object->QueryInterface(IID_IPool, m_pPool.put_void());
  poolList.reset();
  if (!m_pPool) {
    // Without a pool nothing can be started or watched.
    StartupFailure();
    return TRUE;
  }

  if (m_pRequest->bStatusRequested != 0) {
    m_nTaskIndex = 0;
    SetDlgItemTextW(m_hWnd, IDC_SOURCE_DISK, FormatText(u"Disk %d", {m_pRequest->anSourceDisk[0]}).c_str());
    m_nTotalKB = m_pRequest->nStatusTotalKB;
    ShowTaskTotal(m_nTotalKB);
    AppendLogLine(IDS_STATUS_REQUESTED, TRUE);
    SetCommandState(IDC_PAUSE, IDC_PAUSE, FALSE);
  } else {
    StartNextTask();
  }

  // When every task failed to start, the work has already ended: no timer then.
  if (!m_bFinished) StartPollTimer();
  return TRUE;
}

BOOL CShiftwatchDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  *result = 0;
  switch (message) {
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
        OnSysCommandAbout();
        return TRUE;
      }
      break;
    case WM_CLOSE: OnClose(); return TRUE;
    case WM_QUERYDRAGICON: *result = reinterpret_cast<LRESULT>(m_hIcon); return TRUE;
    case WM_TIMER: OnTimer(); return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_PAUSE: OnPause(); return TRUE;
        case IDC_RESUME: OnResume(); return TRUE;
        case IDC_CANCEL_CURRENT: OnCancelCurrentTask(); return TRUE;
      }
      break;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header != nullptr && header->idFrom == static_cast<UINT_PTR>(IDC_FRAME_TAB) && header->code == TCN_SELCHANGE)
        return TRUE;
      break;
    }
    case WM_COPYDATA: {
      const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      *result = copy != nullptr ? OnCopyData(copy->lpData, copy->cbData) : FALSE;
      return TRUE;
    }
  }
  return CNotifyIconDialog::OnMessage(message, wParam, lParam, result);
}

void CShiftwatchDlg::OnSysCommandAbout() {
  CAboutDlg about(m_hWnd);
  about.DoModal();
}

void CShiftwatchDlg::OnClose() {
  if (!m_bFinished) {
    const std::u16string prompt = LoadText(IDS_CLOSE_PROMPT);
    if (MessageBoxW(m_hWnd, prompt.c_str(), nullptr, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) {
      // Hidden without a tray icon, nothing could show the dialog again: it stays.
      if (m_bIconAdded) ShowWindow(m_hWnd, SW_HIDE);
      return;
    }
    // Leave the running migration to the storage service; no tick may start anything more.
    m_bFinished = TRUE;
    StopPollTimer();
  }
  OnCancel();
}

void CShiftwatchDlg::OnOK() {
  // The Enter key sends IDOK when no button is the default one. Ending the dialog here would end
  // the program under running tasks, with neither the close prompt nor FinishAll.
}

void CShiftwatchDlg::SetCommandState(int nButton, UINT nMenuItem, BOOL bEnable) {
  EnableWindow(GetDlgItem(nButton), bEnable);
  if (HMENU popup = m_menuTray.GetTrayPopup(); popup != nullptr)
    EnableMenuItem(popup, nMenuItem, MF_BYCOMMAND | (bEnable ? MF_ENABLED : MF_GRAYED));
}
