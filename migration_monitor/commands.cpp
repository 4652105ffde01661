// The user's commands: Pause, Resume, Cancel Current Task and Cancel All, from the buttons and
// the tray menu (which share their command identifiers).
#include <tuple>

#include "migration_monitor/resource_ids.h"
#include "migration_monitor/shiftwatch_dlg.h"
#include "migration_monitor/texts.h"

BOOL CShiftwatchDlg::Confirm(UINT promptId) {
  // The poll ticks go on under the box: the task asked about may end, the next one start, or
  // the work end, before the answer comes. Yes then answers a question nobody was asked.
  const auto asked = std::tuple(m_nTaskIndex, m_bTimerRunning, m_bFinished);
  const std::u16string prompt = LoadText(promptId);
  const bool yes = MessageBoxW(m_hWnd, prompt.c_str(), nullptr, MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDYES;
  return yes && asked == std::tuple(m_nTaskIndex, m_bTimerRunning, m_bFinished);
}

void CShiftwatchDlg::CommandRefused(UINT failedId) {
  if (TaskEndedElsewhere()) return;
  AppendLogLine(failedId, FALSE);
  AppendErrorText(TRUE, TRUE);
}

void CShiftwatchDlg::WatchNextTask() {
  // A task that ended while paused leaves the timer stopped; the next task runs, so it is
  // watched as one.
  if (m_bFinished || m_bTimerRunning) return;
  ShowRunningState();
  StartPollTimer();
}

BOOL CShiftwatchDlg::TaskCompletedUnseen() {
  // The pool knows only its current migration. Once the task's data has all moved, the task
  // has completed, and whatever the pool runs by now is another's migration, which a command
  // for the task must not pause or cancel. The task completes here as at the next tick.
  if (QueryTaskData() != TaskData::kMoved) return FALSE;
  ShowProgress(0);
  CompleteTask();
  return TRUE;
}

void CShiftwatchDlg::OnPause() {
  WaitCursor wait;
  // Without a pool (no request) the command is disabled; a finished monitor has nothing to
  // pause and must not offer Resume afterwards. A migration the monitor only watches is paused
  // and resumed by the product: the ticks follow its state, and a pause taken here would stop
  // them.
  if (!m_pPool || m_bFinished || m_pRequest->bStatusRequested != 0) return;
  if (TaskCompletedUnseen()) {
    StartNextTask();  // nothing left to pause; the next task runs, watched as usual
    return;
  }
  const bool wasWatched = m_bTimerRunning;  // not when the task is paused already
  StopPollTimer();
  m_hrLast = m_pPool->ControlMigration(MIG_ACTION_PAUSE);
  if (m_hrLast != 0) {
    // The task goes on as it was: a running one is watched again, from before the box that
    // reports the refusal, under which a command from the tray (a pause after all) may stop
    // the display again.
    if (wasWatched) StartPollTimer();
    CommandRefused(IDS_PAUSE_FAILED);
    return;
  }
  const LONG task = m_nTaskIndex;
  OnTimer();  // the display as it stands at the pause
  if (m_bFinished) return;
  if (m_nTaskIndex != task) {
    // The status read found the task failed or done, and the next one has started: the pause
    // met nothing that is still running, and the next task is watched as usual.
    StartPollTimer();
    return;
  }
  AppendLogLine(IDS_PAUSED, TRUE);
  ShowPausedState();
}

void CShiftwatchDlg::OnResume() {
  WaitCursor wait;
  if (!m_pPool || m_bFinished || m_pRequest->bStatusRequested != 0) return;
  m_hrLast = m_pPool->ControlMigration(MIG_ACTION_RESUME);
  if (m_hrLast != 0) {
    CommandRefused(IDS_RESUME_FAILED);
    return;
  }
  AppendLogLine(IDS_RESUMED, TRUE);
  ShowRunningState();
  StartPollTimer();
}

void CShiftwatchDlg::OnCancelCurrentTask() {
  if (!m_pPool || m_bFinished) return;
  if (!Confirm(IDS_CONFIRM_CANCEL_CURRENT)) return;
  if (TaskCompletedUnseen()) {
    StartNextTask();
    WatchNextTask();
    return;
  }
  m_hrLast = m_pPool->ControlMigration(MIG_ACTION_CANCEL);
  if (m_hrLast != 0) {
    CommandRefused(IDS_CANCEL_FAILED);
    return;
  }
  AppendLogLine(IDS_CANCELLED, TRUE);
  StartNextTask();
  WatchNextTask();
}

void CShiftwatchDlg::OnCancel() {
  // Once finished, and without a pool to cancel on, this is Close.
  if (m_bFinished || !m_pPool) {
    EndDialog(IDCANCEL);
    return;
  }
  if (!Confirm(IDS_CONFIRM_CANCEL_ALL)) return;
  BOOL bCompleted = TaskCompletedUnseen();
  if (!bCompleted) {
    m_hrLast = m_pPool->ControlMigration(MIG_ACTION_CANCEL);
    if (m_hrLast != 0) {
      // All is cancelled only when nothing runs any more: a refused cancel of a migration that
      // goes on is reported like the other refusals, and the dialog stays with it.
      if (MigrationActive()) {
        AppendLogLine(IDS_CANCEL_FAILED, FALSE);
        AppendErrorText(TRUE, TRUE);
        return;
      }
      GetErrorInfo(0, ComPtr<IErrorInfo>().put());  // nothing was left to cancel: no refusal
      bCompleted = TaskCompletedUnseen();           // its data all moved just before the cancel
    }
  }
  // A completed task leaves only the tasks after it to cancel; after the last one, nothing:
  // the work ends as at the next tick.
  if (bCompleted && m_nTaskIndex + 1 >= m_pRequest->nTaskCount) {
    StartNextTask();
    return;
  }
  if (m_pRequest->nTaskCount == 1) {
    AppendLogLine(IDS_CANCELLED, TRUE);
  } else {
    AppendLogLine(IDS_SEPARATOR, FALSE);
    AppendLogLine(IDS_CANCELLED_ALL, TRUE);
  }
  FinishAll();
}
