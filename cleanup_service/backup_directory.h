// The backup directory, where the System hive's copies and the diagnostic log live, and the
// names of the service's own files there.
#pragma once

#include <string>
#include <string_view>

// The backup directory in the form the programs write paths: the system directory +
// "\TeskRegBackup", created (mode 0700) when missing, or "C:" when it cannot be. Safe from any
// thread.
std::u16string BackupDirectory();

// True when `name`, compared without regard to case, is one of the files written or deleted in
// the backup directory for this service, which the diagnostic log must never be:
//   System                  the copy of the hive; RegSaveKeyW writes it as System.saving first
//   System.saving           and trims that with SQLite's journal System.saving-journal
//   System.saving-journal
//   System-journal          SQLite would take it for the copy's journal when reading the copy
//   System.old              the previous live hive, which `plat boot` writes as
//   System.old.saving       first (platform/registry/replace.cpp)
//   System.log              deleted at every shutdown (SaveAndReplace)
bool IsServiceFileName(std::u16string_view name);
