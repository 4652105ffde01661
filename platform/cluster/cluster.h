// The cluster API: the cluster database, one registry tree that every node of the cluster
// shares (kept in etcd; see etcd_store.h). A machine is a cluster node when its local
// registry names a cluster (membership.h, `plat cluster join`).
//
// Handles: an HCLUSTER and the cluster keys (HKEY) are handles of the platform's handle
// table, distinct from the registry's keys: a cluster key passed to the registry functions,
// or a registry key passed here, is refused with ERROR_INVALID_HANDLE. Keys stay valid after
// the cluster handle they came from is closed. Each handle is closed by its own function.
//
// Results are the registry's error numbers: ERROR_FILE_NOT_FOUND (2) for a missing key or
// value, ERROR_ACCESS_DENIED (5) for deleting a key that has subkeys or the root, or for a
// handle opened without the access an operation needs (reading values needs
// KEY_QUERY_VALUE, writing or deleting them KEY_SET_VALUE, enumerating subkeys
// KEY_ENUMERATE_SUB_KEYS), ERROR_INVALID_HANDLE (6), ERROR_INVALID_PARAMETER (87),
// ERROR_BAD_PATHNAME (161) for a path with a leading backslash or an empty name inside,
// ERROR_MORE_DATA (234), ERROR_NO_MORE_ITEMS (259), ERROR_KEY_DELETED (1018) for a handle
// whose key has been deleted (by any node) since it was opened, and
// RPC_S_SERVER_UNAVAILABLE (1722) when the cluster stops answering in the middle.
// Nothing is cached: each call reads or writes the shared database. All functions are safe
// from any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/types.h"
#include "platform/registry/registry.h"

struct HCLUSTER__;
using HCLUSTER = HCLUSTER__*;

// Time the cluster gets to answer OpenCluster before the caller is told to work locally.
inline constexpr DWORD kOpenClusterBoundMs = 2000;

// Opens the cluster this machine is a node of. clusterName nullptr or "" means the local
// machine's cluster; a name must be that cluster's name or this computer's name. Returns a
// handle for CloseCluster, or nullptr with the last error:
//   ERROR_CLUSTER_NODE_NOT_FOUND (5042)  this machine is not configured as a cluster node;
//   RPC_S_SERVER_UNAVAILABLE (1722)      the cluster did not answer within kOpenClusterBoundMs,
//                                        or another cluster was named.
// Callers that get nullptr work on the local registry. A process whose last request to the
// cluster was answered within the last second, over connections that are still open, is not
// asked again (EtcdClient::Probe); nor is one whose last request no member answered within its
// bound, less than two seconds ago: it gets nullptr and RPC_S_SERVER_UNAVAILABLE at once, so a
// call that opens many keys waits for the bound once.
HCLUSTER OpenCluster(LPCWSTR clusterName);

// Closes a cluster handle. FALSE with ERROR_INVALID_HANDLE for anything else.
BOOL CloseCluster(HCLUSTER cluster);

// A new handle to the root of the cluster database with `access`, for ClusterRegCloseKey.
// nullptr with ERROR_INVALID_HANDLE for a bad cluster handle.
HKEY GetClusterKey(HCLUSTER cluster, REGSAM access);

// Opens key\subKey (nullptr or "": a new handle to key itself; a trailing backslash is
// allowed). On success *result is a new handle; on failure *result is nullptr.
LONG ClusterRegOpenKey(HKEY key, LPCWSTR subKey, REGSAM access, PHKEY result);

// A value as ClusterRegOpenKeyWithValues reads it.
struct ClusterValue {
  std::u16string name;  // as stored
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Ours: ClusterRegOpenKey that also reads every value of the opened key into *values, in
// case-insensitive name order, in the same request: one round trip where opening a key and
// then reading n values takes n + 1. The values are those the key held at the moment of the
// open; later changes are not reflected. `access` must include KEY_QUERY_VALUE
// (ERROR_ACCESS_DENIED). On failure *result is nullptr and *values is unchanged.
LONG ClusterRegOpenKeyWithValues(HKEY key, LPCWSTR subKey, REGSAM access, PHKEY result,
                                 std::vector<ClusterValue>* values);

// Opens key\subKey, creating it and any missing keys above it in the shared database.
// *disposition (optional): REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
// REG_OPTION_VOLATILE is not supported (ERROR_NOT_SUPPORTED); `security` is ignored.
LONG ClusterRegCreateKey(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, LPSECURITY_ATTRIBUTES security,
                         PHKEY result, LPDWORD disposition);

// Reads a value (nullptr or "" is the default value). data nullptr with cbData: *cbData = the
// size in bytes. *cbData smaller than the value: ERROR_MORE_DATA, *cbData = the size, data not
// written. data without cbData: ERROR_INVALID_PARAMETER. *type (optional) = the stored type.
// The bytes come back exactly as stored.
LONG ClusterRegQueryValue(HKEY key, LPCWSTR valueName, LPDWORD type, LPBYTE data, LPDWORD cbData);

// Stores `cbData` bytes of `data` with `type` (REG_NONE ... REG_QWORD); REG_DWORD needs 4
// bytes and REG_QWORD 8. Writes of different values of one key by different nodes at the
// same time all take effect.
DWORD ClusterRegSetValue(HKEY key, LPCWSTR valueName, DWORD type, const BYTE* data, DWORD cbData);

// Deletes a value; ERROR_FILE_NOT_FOUND when there is none.
LONG ClusterRegDeleteValue(HKEY key, LPCWSTR valueName);

// The name of subkey `index` in case-insensitive name order. *cchName is the capacity of
// `name` in characters including the terminator; on success it becomes the length without.
// When the name does not fit: ERROR_MORE_DATA, nothing written, *cchName = the name's length
// without the terminator. ERROR_NO_MORE_ITEMS past the end. lastWriteTime is optional.
LONG ClusterRegEnumKey(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, FILETIME* lastWriteTime);

// Value `index` in case-insensitive name order: the name as for ClusterRegEnumKey, type and
// data as for ClusterRegQueryValue (type, data and cbData optional; ERROR_MORE_DATA when the
// name or the data does not fit, nothing written).
LONG ClusterRegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD type, LPBYTE data,
                         LPDWORD cbData);

// Deletes key\subKey ("": key itself) with its values. It must have no subkeys
// (ERROR_ACCESS_DENIED, nothing changes); a subkey created by another node at the same time
// either makes the deletion fail or finds its parent gone. The root cannot be deleted.
LONG ClusterRegDeleteKey(HKEY key, LPCWSTR subKey);

// Closes a cluster key handle. ERROR_INVALID_HANDLE for anything else.
LONG ClusterRegCloseKey(HKEY key);
