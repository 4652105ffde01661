// The storage object, the task sequence, the poll tick and the identification query.
#include <cstring>

#include "migration_monitor/resource_ids.h"
#include "migration_monitor/shiftwatch_dlg.h"
#include "migration_monitor/texts.h"
#include "platform/com/remote/activation.h"
#include "platform/core/root.h"
#include "platform/core/text.h"

namespace {

// A block for the object: zero-filled, with the pool's name.
MigrationBlock NewBlock(const MigrationRequest& request, LONG operation) {
  MigrationBlock block;
  std::memset(&block, 0, sizeof block);
  std::memcpy(block.szPoolName, request.szPoolName, sizeof block.szPoolName);
  block.nOperation = operation;
  return block;
}

// The block as the object takes it: a VT_BYREF | VT_I4 VARIANT pointing at it.
VARIANT BlockArgument(MigrationBlock* block) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BYREF | VT_I4;
  v.byref = block;
  return v;
}

}  // namespace

void CShiftwatchDlg::StartupFailure() {
  AppendLogLine(IDS_FAILED, FALSE);
  AppendErrorText(FALSE, FALSE);
  FinishAll();
}

HRESULT CShiftwatchDlg::ConnectStorage() {
  CoInitialize(nullptr);

  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(kStorageProgId, &clsid);
  if (hr == 0) hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IStorageServer, m_pServer.put_void());
  m_hrLast = hr;
  if (hr != 0 || !m_pServer) {
    if (hr == 0) m_hrLast = hr = E_NOINTERFACE;
    m_pServer.reset();
    StartupFailure();
    return hr;
  }

  WCHAR szComputer[32] = {};
  LPCWSTR serverName = m_pRequest->szServerName;
  if (serverName[0] == 0) {
    DWORD size = std::size(szComputer);
    GetComputerNameW(szComputer, &size);
    serverName = szComputer;
  }
  UniqueBstr name = UniqueBstr::Copy(WideView(serverName));
  m_hrLast = m_pServer->Connect(name.get());
  if (m_hrLast != 0) {
    StartupFailure();
    return m_hrLast;
  }
  return 0;
}

int CShiftwatchDlg::StartNextTask() {
  m_nTaskIndex += 1;
  // A pause made elsewhere belonged to the task that has ended: the next one starts running.
  m_bPauseLogged = FALSE;
  if (m_nTaskIndex >= m_pRequest->nTaskCount) {
    AppendLogLine(IDS_SEPARATOR, FALSE);
    FinishAll();
    return 0;
  }
  if (m_nTaskIndex > 0) AppendLogLine(IDS_SEPARATOR, FALSE);

  WaitCursor wait;
  const LONG s = m_pRequest->anSourceDisk[m_nTaskIndex];
  const LONG t = m_pRequest->nTargetDisk;
  AppendLog(FormatText(LoadText(IDS_TASK_HEADER), {s, t}));
  ShowTaskStart(s);
  m_nTotalKB = QueryTaskSize();

  MigrationBlock block = NewBlock(*m_pRequest, MIG_OP_START);
  block.nDisk = s;
  block.nTargetDisk = t;
  block.nStartOption = m_pRequest->nStartOption;
  VARIANT argument = BlockArgument(&block);
  m_hrLast = m_pPool->StartMigration(&argument);
  if (m_hrLast != 0) {
    AppendLogLine(IDS_FAILED, FALSE);
    AppendErrorText(FALSE, FALSE);
    return StartNextTask();  // at most one level per task left
  }
  AppendLogLine(IDS_STARTED, TRUE);
  ShowTaskTotal(m_nTotalKB);
  return 0;
}

HRESULT CShiftwatchDlg::CallQuery(MigrationBlock* block) {
  VARIANT argument = BlockArgument(block);
  return m_pPool->QueryMigration(&argument);
}

ULONG CShiftwatchDlg::QueryTaskSize() {
  MigrationBlock block = TaskSizeBlock();
  CallQuery(&block);
  return block.nSizeKB;
}

MigrationBlock CShiftwatchDlg::TaskSizeBlock() const {
  MigrationBlock block = NewBlock(*m_pRequest, MIG_OP_QUERY_SIZE);
  block.nDisk = m_pRequest->anSourceDisk[m_nTaskIndex];
  block.nTargetDisk = m_pRequest->nTargetDisk;
  return block;
}

ULONG CShiftwatchDlg::PollStatus(BOOL* pbNextTaskStarted) {
  MigrationBlock block = NewBlock(*m_pRequest, MIG_OP_QUERY_STATUS);
  CallQuery(&block);
  switch (block.nState) {
    case MIG_STATE_IDLE:
      // The pool has no migration: the task's has ended. With its data all moved that is the
      // completion the tick goes on to report; with data still on the source, the migration
      // was cancelled elsewhere, and the next task starts as after a failed one.
      if (QueryTaskData() == TaskData::kLeft) {
        AppendLogLine(IDS_CANCELLED_ELSEWHERE, TRUE);
        StartNextTask();
        if (pbNextTaskStarted != nullptr) *pbNextTaskStarted = TRUE;
      }
      break;
    case MIG_STATE_RUNNING:
      if (m_bPauseLogged && m_pRequest->bStatusRequested) {
        AppendLogLine(IDS_RESUMED, TRUE);
        m_bPauseLogged = FALSE;
      }
      break;
    case MIG_STATE_PAUSED:
      if (!m_bPauseLogged && m_pRequest->bStatusRequested) {
        AppendLogLine(IDS_PAUSED, TRUE);
        m_bPauseLogged = TRUE;
      }
      break;
    default:
      AppendLogLine(IDS_FAILED, FALSE);
      AppendErrorText(FALSE, FALSE);
      StartNextTask();
      if (pbNextTaskStarted != nullptr) *pbNextTaskStarted = TRUE;
      break;
  }
  return block.nRemainingKB;
}

void CShiftwatchDlg::OnTimer() {
  BOOL bNextTaskStarted = FALSE;
  const ULONG R = PollStatus(&bNextTaskStarted);
  if (m_bFinished) return;
  // The failed migration's remainder says nothing about the task just started.
  if (bNextTaskStarted) return;
  if (m_nTotalKB == 0) {
    AppendLog(LoadText(IDS_NO_DATA));
    StartNextTask();
    return;
  }
  if (R >= m_nTotalKB) return;
  ShowProgress(R);
  if (R != 0) return;
  CompleteTask();
  StartNextTask();
}

void CShiftwatchDlg::CompleteTask() {
  if (m_pRequest->bRemoveSource != 0) RemoveDisk(m_pRequest->anSourceDisk[m_nTaskIndex], TRUE);
  AppendLogLine(IDS_COMPLETED, TRUE);
  AppendLog(FormatText(LoadText(IDS_TOTAL_MOVED), {m_nTotalKB / 1024}));
}

CShiftwatchDlg::TaskData CShiftwatchDlg::QueryTaskData() {
  if (m_nTotalKB == 0) return TaskData::kUnknown;
  MigrationBlock block = TaskSizeBlock();
  if (CallQuietQuery(&block) != 0) return TaskData::kUnknown;
  return block.nSizeKB == 0 ? TaskData::kMoved : TaskData::kLeft;
}

void CShiftwatchDlg::RemoveDisk(LONG nDisk, BOOL bLogSuccess) {
  // The object's description is an entry of its own: it starts on a line of its own, not at
  // the end of the line before it.
  ComPtr<IPoolUnits> units;
  if (m_pPool->GetUnits(units.put()) != 0 || !units) {
    AppendLog(u"\r\n");
    AppendErrorText(FALSE, FALSE);
    return;
  }
  UniqueVariant name;
  name->vt = VT_BSTR;
  name->bstrVal = UniqueBstr::Copy(FormatText(u"Disk%d", {nDisk})).release();
  if (units->RemoveUnit(name.get()) != 0) {
    AppendLog(u"\r\n");
    AppendErrorText(FALSE, FALSE);
  } else if (bLogSuccess) {
    AppendLogLine(IDS_SOURCE_REMOVED, FALSE);
  }
}

HRESULT CShiftwatchDlg::CallQuietQuery(MigrationBlock* block) {
  // A look at the pool between the steps of a command must not take the error object of the
  // call before it from the thread, nor leave one of its own for a later report.
  ComPtr<IErrorInfo> error;
  GetErrorInfo(0, error.put());
  const HRESULT hr = CallQuery(block);
  SetErrorInfo(0, error.get());
  return hr;
}

LONG CShiftwatchDlg::QuietMigrationState() {
  MigrationBlock block = NewBlock(*m_pRequest, MIG_OP_QUERY_STATUS);
  return CallQuietQuery(&block) == 0 ? block.nState : 0;
}

BOOL CShiftwatchDlg::MigrationActive() { return QuietMigrationState() != MIG_STATE_IDLE; }

BOOL CShiftwatchDlg::TaskEndedElsewhere() {
  // A failed migration no longer runs either: a command refused because of it would leave the
  // task shown running or paused for ever. When the pool cannot say, nothing is known.
  const LONG state = QuietMigrationState();
  if (state == 0 || state == MIG_STATE_RUNNING || state == MIG_STATE_PAUSED) return FALSE;
  GetErrorInfo(0, ComPtr<IErrorInfo>().put());  // the refusal is answered here, not reported
  // The tick closes the task as it would have: completed, cancelled elsewhere, or failed.
  OnTimer();
  WatchNextTask();
  return TRUE;
}

void CShiftwatchDlg::FinishAll() {
  StopPollTimer();
  if (m_pRequest->bRemoveEmptyTarget != 0 && m_pPool) {
    MigrationBlock block = NewBlock(*m_pRequest, MIG_OP_QUERY_SIZE);
    block.nDisk = m_pRequest->nTargetDisk;
    block.nTargetDisk = 0;
    CallQuery(&block);
    if (block.nSizeKB == 0) RemoveDisk(m_pRequest->nTargetDisk, FALSE);
  }
  m_pServer.reset();
  ShowFinished();
  m_bFinished = TRUE;
}

BOOL CShiftwatchDlg::OnCopyData(const void* data, DWORD size) {
  if (!m_pRequest || !QueryNamesRequest(*m_pRequest, data, size)) return FALSE;
  if (!m_bFinished) return TRUE;

  if (!m_pPool) return TRUE;  // no pool to ask: nothing is known to be active on it
  MigrationBlock block = NewBlock(*m_pRequest, MIG_OP_QUERY_STATUS);
  CallQuery(&block);
  return (block.nState == MIG_STATE_RUNNING || block.nState == MIG_STATE_PAUSED) ? FALSE : TRUE;
}

void CShiftwatchDlg::StartPollTimer() {
  m_nTimerId = SetTimer(m_hWnd, kPollTimerId, kPollPeriodMs, nullptr);
  m_bTimerRunning = m_nTimerId != 0;
}

void CShiftwatchDlg::StopPollTimer() {
  KillTimer(m_hWnd, m_nTimerId);
  m_bTimerRunning = false;
}
