// The server's database file: its place beside the program, its seven tables and the
// rows a new file holds, and the one connection the whole server uses.
#pragma once

#include <string>

#include "configdb/AdoConn.h"

#define DATABASE_FILE_NAME "omradb.db"

// The setting that gives the administrator's default password (six digits) and its value
// when the setting is absent. Only a salted hash of it is stored.
#define ADMIN_PASSWORD_SETTING "OMRA_ADMIN_PASSWORD"
#define ADMIN_PASSWORD_DEFAULT "000000"

// The server's one connection, built closed before main on the database file in the
// program's folder; it opens on its first use and its calls may come from any thread.
extern Q5580::Data::CAdoConn g_AdoConn;

// moduleDir + "\" + "omradb.db"; an empty folder gives the file at the drive's root.
std::string GetDatabasePath(const std::string& moduleDir);

// Points the global connection at the database file in moduleDir.
void InitDatabaseConnection(const std::string& moduleDir);

// Makes the database file in moduleDir when it is missing; 0 in every completed case. An
// existing file is left as it is. The new file is built under a temporary name and moved
// into place only when every table and row is in, so a failed creation leaves no file
// that a later start would take as complete. Failures throw comm_exception.
int CreateDatabase(const std::string& moduleDir);
// The same in the program's folder (GetModuleDir).
int CreateDatabase();

// A salted yescrypt hash of the password, as the administrator row stores it.
std::string HashAdminPassword(const std::string& password);
