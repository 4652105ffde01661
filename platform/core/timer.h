// The multimedia timer: periodic callbacks on a timer thread.
//
// Callbacks of one timer never run concurrently; a tick that falls due while the previous
// callback still runs is dropped, not queued into a burst. After timeKillEvent returns, no new
// callback of that timer starts. Called from another thread, timeKillEvent waits for a callback
// under way to return (so its caller may then free what the callback uses; a callback must
// therefore never wait for the thread that kills its timer). Called from the timer's own
// callback, it returns at once and the timer's thread ends when the callback returns.
// Each timer has a thread of its own.
//
// PLAT_TIMER_SCALE (environment, a positive number, default 1) divides every period and
// delay, so a one-minute schedule runs in milliseconds in tests and the demo. It is a test
// and demo setting only.
// All functions are safe from any thread.
#pragma once

#include "platform/core/types.h"

using MMRESULT = UINT;
using LPTIMECALLBACK = void (*)(UINT timerId, UINT message, DWORD_PTR user, DWORD_PTR reserved1, DWORD_PTR reserved2);

inline constexpr UINT TIME_ONESHOT = 0x0000;
inline constexpr UINT TIME_PERIODIC = 0x0001;
inline constexpr UINT TIME_CALLBACK_FUNCTION = 0x0000;

inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;

// Starts a timer that calls `callback(id, 0, user, 0, 0)` after `delay` ms (scaled), and with
// TIME_PERIODIC every `delay` ms after that. `resolution` is accepted and ignored. Returns the
// timer's id (never 0), or 0 when `delay` is 0, `callback` is null, `flags` holds anything but
// TIME_PERIODIC (only callbacks as functions are supported), or the timer cannot be started.
// A one-shot timer's id is released once its callback has returned.
MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags);

// Ends a timer: TIMERR_NOERROR, or MMSYSERR_INVALPARAM for an unknown id.
MMRESULT timeKillEvent(UINT timerId);

// PLAT_TIMER_SCALE as a number (1 when unset, not a number, or not positive), and a period in
// milliseconds divided by it (at least 1 ms). For every timer of the platform.
double TimerScale();
DWORD ScaledMilliseconds(DWORD milliseconds);
