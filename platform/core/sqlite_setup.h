// Process-wide SQLite settings, shared by every room that keeps a database.
#pragma once

// Makes the settings once per process, before the first connection opens (SQLite takes them
// only before it starts); call it before each sqlite3_open_v2. A connection then gets page
// cache memory as it reads pages, not an up-front block of 20 pages that each new connection
// writes through (about 20 page faults, some 0.9 ms of a short-lived program's start).
void SetUpSqlite();
