// The log box, the error text of the storage object and the display steps.
#include "migration_monitor/progress.h"
#include "migration_monitor/resource_ids.h"
#include "migration_monitor/shiftwatch_dlg.h"
#include "migration_monitor/texts.h"
#include "platform/core/text.h"

// Both ends of the selection go at the current text length, so the replace below inserts at the
// end and the line count then scrolls the new end into view.
void CShiftwatchDlg::AppendLog(std::u16string_view text) {
  // The log only grows, and it can grow long: add at its end rather than reading and writing
  // back the whole text on every line.
  HWND log = GetDlgItem(IDC_LOG);
  // The view need not end in a zero, and EM_REPLACESEL reads up to one, so the text is copied into
  // a string that has it.
  const std::u16string piece(text);
  const int end = GetWindowTextLengthW(log);
  SendMessageW(log, EM_SETSEL, static_cast<WPARAM>(end), end);
  SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(piece.c_str()));
  const LRESULT lines = SendMessageW(log, EM_GETLINECOUNT, 0, 0);
  // Scrolling by the whole line count is at least as far as the end lies, which leaves the last
  // lines shown.
  SendMessageW(log, EM_LINESCROLL, 0, lines);
}

// The time is read even when no suffix is asked for. With bWithTime the suffix goes after the
// loaded text on the same line.
void CShiftwatchDlg::AppendLogLine(UINT id, BOOL bWithTime) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::u16string line = LoadText(id);
  if (bWithTime) line += TimeSuffix(now);
  AppendLog(line);
}

// GetErrorInfo takes the error object off the thread, so a second call finds none. The buffer is
// emptied first so that the failing return, or a missing description, leaves it empty.
HRESULT CShiftwatchDlg::FetchErrorText() {
  m_szError[0] = 0;
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return E_FAIL;
  UniqueBstr description;
  if (info->GetDescription(description.put()) == S_OK)
    CopyWide(description.view(), m_szError, std::size(m_szError));  // longer ones are cut to 259
  return S_OK;
}

void CShiftwatchDlg::AppendErrorText(BOOL bLineBreak, BOOL bMessageBox) {
  FetchErrorText();
  // The result of the fetch is not checked; an empty buffer picks the resource's fallback text
  // instead.
  std::u16string text = m_szError[0] != 0 ? std::u16string(m_szError) : LoadText(IDS_ERROR_NOT_FOUND);
  if (bLineBreak) text += u"\r\n";
  AppendLog(text);
  if (bMessageBox) MessageBoxW(m_hWnd, m_szError, nullptr, MB_ICONHAND | MB_OK);
}

void CShiftwatchDlg::ShowTaskStart(LONG nSourceDisk) {
  SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETPOS, 0, 0);
  SetDlgItemTextW(m_hWnd, IDC_PERCENT, u"0 %");
  SetDlgItemTextW(m_hWnd, IDC_SOURCE_DISK, FormatText(u"Disk %d", {nSourceDisk}).c_str());
}

// Integer division by 1024: 3072 KB shows "3 MB", and 2047 KB shows "1 MB".
void CShiftwatchDlg::ShowTaskTotal(ULONG nTotalKB) {
  SetDlgItemTextW(m_hWnd, IDC_TOTAL, FormatText(u"%ld MB", {nTotalKB / 1024}).c_str());
}

void CShiftwatchDlg::ShowProgress(ULONG nRemainingKB) {
  const ULONG R = nRemainingKB;
  const ULONG T = m_nTotalKB;
  if (T == 0 || R >= T) return;  // the tick never asks for these; nothing to show
  // With T = 1048576 and R = 524288, D is 50, so remaining and copied both read 512 MB.
  const int D = PercentDone(R, T);

  SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(D), 0);
  SetDlgItemTextW(m_hWnd, IDC_REMAINING, FormatText(u"%ld MB", {R / 1024}).c_str());
  SetDlgItemTextW(m_hWnd, IDC_COPIED, FormatText(u"%ld MB", {(T - R) / 1024}).c_str());
  SetDlgItemTextW(m_hWnd, IDC_PERCENT, FormatText(u"%d %%", {D}).c_str());

  const LONG source = m_pRequest->anSourceDisk[m_nTaskIndex];
  UpdateTrayTip(FormatText(LoadText(IDS_TIP_PROGRESS), {source, m_pRequest->nTargetDisk, D}).c_str());
}

void CShiftwatchDlg::ShowPausedState() {
  // Pause and Resume always get opposite states, so only one of them can be chosen.
  SetCommandState(IDC_RESUME, IDC_RESUME, TRUE);
  SetCommandState(IDC_PAUSE, IDC_PAUSE, FALSE);
}

void CShiftwatchDlg::ShowRunningState() {
  SetCommandState(IDC_PAUSE, IDC_PAUSE, TRUE);
  SetCommandState(IDC_RESUME, IDC_RESUME, FALSE);
}

void CShiftwatchDlg::ShowFinished() {
  SetDlgItemTextW(m_hWnd, IDC_WAIT_TEXT, LoadText(IDS_TASK_COMPLETED).c_str());
  // The cancel button is relabelled, and all three task commands are switched off.
  SetDlgItemTextW(m_hWnd, IDCANCEL, LoadText(IDS_CLOSE_LABEL).c_str());
  SetCommandState(IDC_RESUME, IDC_RESUME, FALSE);
  SetCommandState(IDC_PAUSE, IDC_PAUSE, FALSE);
  EnableWindow(GetDlgItem(IDC_CANCEL_CURRENT), FALSE);
}
