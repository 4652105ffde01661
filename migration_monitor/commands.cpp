// The user's commands: Pause, Resume, Cancel Current Task and Cancel All, from the buttons and
// the tray menu (which share their command identifiers).
#include "migration_monitor/resource_ids.h"
#include "migration_monitor/shiftwatch_dlg.h"
#include "migration_monitor/texts.h"

namespace {

bool Confirm(HWND dialog, UINT promptId) {
  const std::u16string prompt = LoadText(promptId);
  return MessageBoxW(dialog, prompt.c_str(), nullptr, MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDYES;
}

}  // namespace

void CShiftwatchDlg::OnPause() {
  WaitCursor wait;
  // Without a pool (no request) the command is disabled; a finished monitor has nothing to
  // pause and must not offer Resume afterwards.
  if (!m_pPool || m_bFinished) return;
  StopPollTimer();
  m_hrLast = m_pPool->ControlMigration(MIG_ACTION_PAUSE);
  if (m_hrLast != 0) {
    AppendLogLine(IDS_PAUSE_FAILED, FALSE);
    AppendErrorText(TRUE, TRUE);
    // The migration goes on: so does the display.
    StartPollTimer();
    return;
  }
  OnTimer();  // the display as it stands at the pause
  AppendLogLine(IDS_PAUSED, TRUE);
  if (!m_bFinished) ShowPausedState();
}

void CShiftwatchDlg::OnResume() {
  WaitCursor wait;
  if (!m_pPool || m_bFinished) return;
  m_hrLast = m_pPool->ControlMigration(MIG_ACTION_RESUME);
  if (m_hrLast != 0) {
    AppendLogLine(IDS_RESUME_FAILED, FALSE);
    AppendErrorText(TRUE, TRUE);
    return;
  }
  AppendLogLine(IDS_RESUMED, TRUE);
  ShowRunningState();
  StartPollTimer();
}

void CShiftwatchDlg::OnCancelCurrentTask() {
  if (!m_pPool || m_bFinished) return;
  if (!Confirm(m_hWnd, IDS_CONFIRM_CANCEL_CURRENT)) return;
  if (m_bFinished) return;  // the work ended while the question was open
  m_hrLast = m_pPool->ControlMigration(MIG_ACTION_CANCEL);
  if (m_hrLast != 0) {
    AppendLogLine(IDS_CANCEL_FAILED, FALSE);
    AppendErrorText(TRUE, TRUE);
    return;
  }
  AppendLogLine(IDS_CANCELLED, TRUE);
  // A task cancelled while paused leaves the timer stopped; the next task runs, so it is
  // watched as one.
  const bool wasPaused = !m_bTimerRunning;
  StartNextTask();
  if (!m_bFinished && wasPaused) {
    ShowRunningState();
    StartPollTimer();
  }
}

void CShiftwatchDlg::OnCancel() {
  // Once finished, and without a pool to cancel on, this is Close.
  if (m_bFinished || !m_pPool) {
    EndDialog(IDCANCEL);
    return;
  }
  if (!Confirm(m_hWnd, IDS_CONFIRM_CANCEL_ALL)) return;
  if (m_bFinished) return;
  m_pPool->ControlMigration(MIG_ACTION_CANCEL);
  if (m_pRequest->nTaskCount == 1) {
    AppendLogLine(IDS_CANCELLED, TRUE);
  } else {
    AppendLogLine(IDS_SEPARATOR, FALSE);
    AppendLogLine(IDS_CANCELLED_ALL, TRUE);
  }
  FinishAll();
}
