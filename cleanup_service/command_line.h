// Hivekeep's entry sequence and its command line.
//
// The command line is examined in two stages. Stage 1 looks anywhere for " -/TimeInterval",
// then " -/EnableLogging" (case-insensitive; the token must be followed by a blank or the end)
// and performs the first found with its one-word parameter. Stage 2 takes the rest of the line
// after each "-" or "/" in turn and compares it whole with the standard option names. Without
// an option the program runs as the service, or as a plain process when the manager did not
// start it.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/types.h"

// The whole program: returns the process's exit code.
int HivekeepMain();

// The custom option found by stage 1, classified.
struct CustomOption {
  enum Kind { kTimeInterval, kEnableLogging } kind = kTimeInterval;
  // 300 none, 301 "0", 302 negative, 303 not a number, 304 valid (TimeInterval);
  // 350 none, 351 a file name, 352 a name with a path character or the name of one of the
  // service's own files in the backup directory, as it stands or with ".log" added
  // (IsServiceFileName) (EnableLogging).
  unsigned status = 0;
  DWORD hours = 0;          // 304: the hours to store (at most 2000)
  std::u16string fileName;  // 351: the name, ".log" added when it holds no "."
};

// Stage 1's search and classification. False when no custom option is on the line. Logs line
// 210 under "IsTokenValid" when the hours exceed 2000.
bool IsTokenValid(std::u16string_view commandLine, CustomOption* option);

// Performs the custom option of the line, if any; true when one was performed (the process
// then exits with 0 whatever the outcome).
bool ExecuteCustomCLO(std::u16string_view commandLine);

// Stage 2: true when the line ends in a standard option, which has then run; *exitCode is its
// result.
bool RunStandardOption(std::u16string_view commandLine, int* exitCode);

// The options EnableStop, StopService and DisableLogging: 0 or 0x80004005 (E_FAIL).
HRESULT CreateStopServiceValue();
HRESULT StopService();
HRESULT DisableLogging();
