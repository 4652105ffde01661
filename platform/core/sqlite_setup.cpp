#include "platform/core/sqlite_setup.h"

#include <sqlite3.h>

void SetUpSqlite() {
  // Too late when something in the process opened a database first: SQLite then keeps its
  // defaults, which work the same.
  [[maybe_unused]] static const int configured = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}
